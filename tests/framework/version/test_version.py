"""fingerprint_version prints the framework version and nothing else."""
import os
import subprocess

import pytest

TOOL = os.path.join(os.environ.get("FP_BINARY_DIR", "."), "framework", "fingerprint_version")


@pytest.mark.parametrize("args", [[], ["--help"], ["x", "y", "z"]])
def test_prints_exactly_one_version_line(args):
    done = subprocess.run([TOOL] + args, capture_output=True, timeout=30)
    assert done.returncode == 0
    assert done.stdout == b"cvn: 1.1.62\n"
    assert done.stderr == b""
