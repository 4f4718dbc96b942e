#!/usr/bin/env bash
# Starts the fingerprint daemon on this machine without touching its real
# system bus or files: a private system bus, the login manager mock and the
# daemon, all inside the isolation runner, with the simulated sensor bridge
# on a umockdev USB testbed. Shows the daemon's signals, makes a few calls
# (SearchDevice, DeviceProperties, GetStatus), unplugs and replugs the
# simulated sensor and passes through a sleep and resume.
#
#   scripts/run_daemon_demo.sh [build-folder]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -x "$build/framework/fingerprint_daemon" ] || {
  echo "build first: cmake -S $root -B $build -G Ninja && cmake --build $build" >&2; exit 1; }

exec env FP_BINARY_DIR="$build" PYTHONPATH="$root/tests/support" PYTHONDONTWRITEBYTECODE=1 \
  "$root/tests/support/isolate.sh" -- /usr/bin/python3 - <<'PY'
import os, signal
import dbus
from bus import Client, Daemon, LogindMock, PrivateSystemBus, log_lines, pump, write_log_config

write_log_config(3)
with PrivateSystemBus() as sysbus, LogindMock(sysbus) as logind:
    client = Client(sysbus)                       # listens before the daemon starts
    usbsim = os.path.join(os.environ["FP_BINARY_DIR"], "tests", "support", "usbsim", "usbsim")
    with Daemon(sysbus, wrapper=[usbsim, "--"]) as daemon:
        print("daemon owns com.corvane.Fingerprint as %s (simulated sensor 27c6:5111 on USB)" % daemon.unique_name)
        pump(3)                                   # device start-up signals
        print("delay lock held:", logind.inhibitors())
        for member in ("SearchDevice", "DeviceProperties", "GetStatus"):
            reply = client.call(member, timeout=20)
            print("%-16s -> (%s) %s" % (member, reply.signature, reply.args))
        print("unplugging the simulated sensor, then plugging it back ...")
        os.kill(daemon.pid, signal.SIGUSR1)
        pump(2)
        os.kill(daemon.pid, signal.SIGUSR2)
        pump(3)
        print("login manager announces sleep, then resume ...")
        logind.emit_prepare_for_sleep(True)
        pump(2)
        print("delay lock after sleep entry:", logind.inhibitors())
        logind.emit_prepare_for_sleep(False)
        pump(2)
        print("signals seen:")
        for member, args, _ in client.signals:
            print("  %s%s" % (member, tuple(args)))
        print("last log lines:")
        for line in log_lines()[-8:]:
            print("  " + line)
PY
