"""fp_match_eval on a small synthetic set: the matcher must work at all (FRR
well under one half, no impostor accepted), and the summary line must hold
its fields."""
import os
import re
import subprocess
import tempfile

BIN = os.environ.get("FP_BINARY_DIR", ".")
GEN = os.environ.get("SYNTHFINGER_GEN") or os.path.join(BIN, "tests", "support", "synthfinger", "synthfinger_gen")
EVAL = os.environ.get("FP_MATCH_EVAL") or os.path.join(BIN, "tests", "libfppellart", "match", "eval", "fp_match_eval")

SUMMARY = re.compile(
    r"^genuine=(\d+) impostor=(\d+) frr=([0-9.]+) far=([0-9.]+) extract_ms=([0-9.]+) "
    r"identify_ms_per_template=([0-9.]+) enrol_failures=(\d+)$")


def evaluate(*gen_args, enrol=6, sensor_type=0):
    with tempfile.TemporaryDirectory(prefix="fp-match-eval-") as d:
        subprocess.run([GEN, "--out", d, *gen_args], check=True, capture_output=True, timeout=300)
        r = subprocess.run([EVAL, d, "--enrol", str(enrol), "--type", str(sensor_type)],
                           capture_output=True, text=True, timeout=1200)
    assert r.returncode == 0, r.stderr
    print(r.stdout)
    last = r.stdout.strip().splitlines()[-1]
    m = SUMMARY.match(last)
    assert m, last
    g, i, frr, far, _, _, failures = m.groups()
    return int(g), int(i), float(frr), float(far), int(failures)


def test_eight_bit_images_of_type_0():
    g, i, frr, far, failures = evaluate("--type", "0", "--fingers", "5", "--touches", "10", "--seed", "7",
                                        "--max-rotation", "15", "--max-shift", "10")
    assert g == 5 * 4 and i == 5 * 4 * 4
    assert failures == 0
    assert frr < 0.35
    assert far == 0


def test_usage():
    r = subprocess.run([EVAL], capture_output=True, text=True)
    assert r.returncode == 2
    r = subprocess.run([EVAL, "/nonexistent-folder"], capture_output=True, text=True)
    assert r.returncode == 1
