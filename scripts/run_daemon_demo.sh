#!/usr/bin/env bash
# Starts the fingerprint daemon on this machine without touching its real
# system bus or files: a private system bus, the login manager mock and the
# daemon, all inside the isolation runner (a private mount namespace, hence
# root), with the simulated sensor bridge on a umockdev USB testbed. Shows
# the daemon's start-up signals, makes a few calls (SearchDevice,
# DeviceProperties, GetStatus), unplugs and replugs the simulated sensor and
# passes through a sleep and resume. Each answer and signal is printed with
# its meaning, read from docs/dbus-interface.md; a number the document does
# not explain makes the run fail. The standard error of the helper processes
# and the daemon's service log go to <build-folder>/run_daemon_demo.log.
#
#   scripts/run_daemon_demo.sh [build-folder]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "This needs root: it runs the daemon in a private mount namespace (sudo bash $0)." >&2; exit 1; }
build=$(cd "${1:-$root/build}" && pwd)
for program in framework/fingerprint_daemon tests/support/usbsim/usbsim; do
  [ -x "$build/$program" ] || {
    echo "build first: cmake -S $root -B $build -G Ninja && cmake --build $build" >&2; exit 1; }
done

exec env FP_BINARY_DIR="$build" FP_DEMO_LOG="$build/run_daemon_demo.log" \
  PYTHONPATH="$root/tests/support" PYTHONDONTWRITEBYTECODE=1 \
  "$root/tests/support/isolate.sh" -- /usr/bin/python3 - <<'PY'
import os
import re
import signal
import sys
import traceback

from bus import Client, Daemon, LogindMock, PrivateSystemBus, log_lines, pump, wait_until, write_log_config
from bus.interface_doc import InterfaceDoc, show

sys.stdout.reconfigure(line_buffering=True)
doc = InterfaceDoc()
unexplained = []   # answers and signals the document has no meaning for

# Error-level lines of the daemon's log that this demonstration brings about,
# each with the reason it is expected here.
EXPECTED_ERRORS = [
    ("no sensor library is installed in this demonstration, so no device session opens",
     r"libfppellart\.so|load fp so failed|is NULL!|FpDevInit failed|OpenDev failed|Session open failed"
     r"|SessionInit failed|start session failed"),
    ("the sensor is unplugged in step 5 (no work was waiting to be woken)",
     r"Can not find fingerprint device|USB device not ready|Fp driver init failed|callback close failed"),
    ("no template folder of a supported operating system here", r"not UOS and KOS system"),
    ("the platform's event library is not installed here", r"libyenvent\.so"),
    ("no firmware-upgrade driver here", r"fw_upgrade\.cpp\(\d+\): open dev error"),
    ("notes the daemon writes at error level", r"get Device properties|close work thread finish|CommonUsbSuspend: ret"),
]


def step(number, text):
    print("%2d  %s" % (number, text))


def note(text):
    print("      " + text)


def words(kind, name, values, meaning):
    if meaning.startswith("(not in the document)"):
        unexplained.append("%s %s%s" % (kind, name, show(list(values))))
    return meaning


def show_signals(client, start):
    """Prints the signals that arrived since index start; returns the new end."""
    for member, args, _ in client.signals[start:]:
        text = "%s%s" % (member, show(args) if len(args) > 1 else "(%s)" % show(args))
        note("signal %-26s %s" % (text, words("signal", member, args, doc.signal_words(member, args))))
    return len(client.signals)


def wait_signal(client, start, member, args, timeout=15):
    return client.wait_signal(member, timeout, lambda a: a == args, start=start)


def lock_text(logind):
    held = logind.inhibitors()
    return "holds its sleep delay lock" if held else "holds no delay lock"


def demo():
    write_log_config(3)
    usbsim = os.path.join(os.environ["FP_BINARY_DIR"], "tests", "support", "usbsim", "usbsim")
    print("fingerprint_daemon on a private system bus, simulated sensor bridge 27c6:5111 on USB;")
    print("meanings from docs/dbus-interface.md")
    with PrivateSystemBus() as sysbus, LogindMock(sysbus) as logind:
        client = Client(sysbus)                       # listens before the daemon starts
        with Daemon(sysbus, wrapper=[usbsim, "--"]) as daemon:
            step(1, "start: the daemon owns com.corvane.Fingerprint as %s" % daemon.unique_name)
            wait_until(lambda: len(client.signals) >= 2, 15)
            seen = show_signals(client, 0)
            note("(at start-up the second of the two DeviceStatus tells the state)")
            note("login manager: the daemon %s" % lock_text(logind))
            number = 2
            for member in ("SearchDevice", "DeviceProperties", "GetStatus"):
                reply = client.call(member, timeout=20)
                step(number, "call %-17s -> %-10s %s" % (member, show(reply.args), words(
                    "reply", member, reply.args, doc.reply_words(member, reply.args))))
                number += 1
            pump(0.2)
            seen = show_signals(client, seen)

            step(5, "unplug the simulated sensor")
            os.kill(daemon.pid, signal.SIGUSR1)
            wait_signal(client, seen, "DeviceStatus", [False])
            seen = show_signals(client, seen)
            step(6, "plug it in again")
            os.kill(daemon.pid, signal.SIGUSR2)
            wait_signal(client, seen, "DeviceStatus", [True])
            seen = show_signals(client, seen)

            step(7, "login manager announces sleep: PrepareForSleep(true)")
            logind.emit_prepare_for_sleep(True)
            wait_until(lambda: not logind.inhibitors(), 15)
            seen = show_signals(client, seen)
            note("login manager: the daemon %s (the machine may sleep)" % lock_text(logind))
            step(8, "login manager announces the resume: PrepareForSleep(false)")
            logind.emit_prepare_for_sleep(False)
            wait_signal(client, seen, "IdentifyStatus", [110])
            wait_until(logind.inhibitors, 5)
            seen = show_signals(client, seen)
            note("login manager: the daemon %s again" % lock_text(logind))
        client.close()
    report_log()


def report_log():
    lines = log_lines()
    with open(os.environ["FP_DEMO_LOG"], "a") as f:
        f.write("\n---- service log of the daemon ----\n")
        f.write("\n".join(lines) + "\n")
    errors = [line for line in lines if "]ERROR " in line]
    counts = {}
    unexpected = []
    for line in errors:
        reason = next((r for r, pattern in EXPECTED_ERRORS if re.search(pattern, line)), None)
        if reason is None:
            unexpected.append(line)
        else:
            counts[reason] = counts.get(reason, 0) + 1
    print("daemon log: %d lines at error level, %d of them expected here:" % (len(errors), len(errors) - len(unexpected)))
    for reason, _ in EXPECTED_ERRORS:
        if reason in counts:
            note("%3d  %s" % (counts[reason], reason))
    if unexpected:
        print("not expected:")
        for line in unexpected:
            note(line)
    print("helper output and the whole log: %s" % os.environ["FP_DEMO_LOG"])


# The helper processes (bus, mocks, simulator, daemon) write to standard
# error; that goes to the log file, and only this program's own failure to
# the terminal.
terminal = os.fdopen(os.dup(2), "w")
with open(os.environ["FP_DEMO_LOG"], "w") as log:
    os.dup2(log.fileno(), 2)
try:
    demo()
except Exception:
    traceback.print_exc(file=terminal)
    print("the run failed; helper output and the log: %s" % os.environ["FP_DEMO_LOG"], file=terminal)
    sys.exit(1)
if unexplained:
    print("not explained in docs/dbus-interface.md: %s" % ", ".join(unexplained), file=terminal)
    sys.exit(1)
PY
