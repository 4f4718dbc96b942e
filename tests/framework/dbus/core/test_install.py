"""Installing: the systemd unit names the daemon where "cmake --install
--prefix X" put it, carries the sandbox the daemon's work allows (checked by
systemd-analyze where it is installed), and a reinstall never overwrites the
machine's key settings file."""
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from bus import build_dir

UNIT = "usr/lib/systemd/system/fingerprint_daemon.service"
KEYS = "etc/pellart/fp_keys.conf"
SANDBOX = ["ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "NoNewPrivileges=yes",
           "RestrictAddressFamilies=AF_UNIX AF_NETLINK", "DeviceAllow=char-usb_device rw",
           "DeviceAllow=/dev/zt_firmware_upgrade0 rw", "DeviceAllow=char-i2c rw", "ProtectClock=yes",
           "ProtectHostname=yes", "RestrictRealtime=yes", "LockPersonality=yes", "MemoryDenyWriteExecute=yes",
           "SystemCallArchitectures=native"]


@pytest.fixture
def destdir():
    d = tempfile.mkdtemp(prefix="fp-install.")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def install(destdir, prefix):
    subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix], check=True,
                   env=dict(os.environ, DESTDIR=destdir), stdout=subprocess.DEVNULL)


def unit_lines(destdir):
    with open(os.path.join(destdir, UNIT)) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def test_unit_names_the_installed_daemon_and_keys_are_kept(destdir):
    install(destdir, "/opt/fp-first")
    assert "ExecStart=/opt/fp-first/bin/fingerprint_daemon" in unit_lines(destdir)
    assert os.access(os.path.join(destdir, "opt/fp-first/bin/fingerprint_daemon"), os.X_OK)
    keys = os.path.join(destdir, KEYS)
    assert stat.S_IMODE(os.stat(keys).st_mode) == 0o400
    # The machine's own keys: a reinstall (here with another prefix) keeps them.
    os.chmod(keys, 0o600)
    with open(keys, "a") as f:
        f.write("# this machine's keys\n")
    os.chmod(keys, 0o400)
    install(destdir, "/opt/fp-second")
    with open(keys) as f:
        assert f.read().endswith("# this machine's keys\n")
    assert "ExecStart=/opt/fp-second/bin/fingerprint_daemon" in unit_lines(destdir)


def test_unit_sandbox(destdir):
    install(destdir, "/usr")
    lines = unit_lines(destdir)
    assert [d for d in SANDBOX if d not in lines] == []
    assert any(line.startswith("ReadWritePaths=") for line in lines)
    assert "LogsDirectory=pellart" in lines
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    # Verified with ExecStart pointing at the installed copy of the daemon.
    daemon = os.path.join(destdir, "usr/bin/fingerprint_daemon")
    verify_dir = os.path.join(destdir, "verify")
    os.makedirs(verify_dir)
    with open(os.path.join(destdir, UNIT)) as f, open(os.path.join(verify_dir, "fingerprint_daemon.service"), "w") as out:
        for line in f:
            out.write("ExecStart=%s\n" % daemon if line.startswith("ExecStart=") else line)
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", "fingerprint_daemon.service"],
                            cwd=verify_dir, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr.strip() == "", result.stderr
