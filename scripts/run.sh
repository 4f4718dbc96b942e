#!/usr/bin/env bash
# Builds what the run needs and shows the whole road on the simulated
# sensor: a private system bus, the login manager mock and
# fingerprint_daemon with the sensor library built here at its fixed path,
# all inside a private mount namespace, against the simulated MCU and chip
# (tests/framework/dbus/wholeroad/road_runner) with synthetic fingers. It
# enrols a finger for an account with its progress, identifies it, identifies
# another finger, sleeps and resumes, identifies again, unplugs and replugs
# the sensor, and stops everything; each step is printed with its answer and
# how long it took. The service and library logs go to
# <build>/run_logs/ when the run ends. Needs root (the namespace) and the
# packages of scripts/install-deps.sh. The build uses the build tool's
# default number of jobs, or CMAKE_BUILD_PARALLEL_LEVEL when it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ "$(id -u)" -eq 0 ] || { echo "This needs root: it runs the daemon in a private mount namespace (sudo bash $0)." >&2; exit 1; }
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target fingerprint_daemon cvnFingerprint fppellart fingerprint_version road_runner fake_yenvent
build="$root/build"
echo "fingerprint_version: $("$build/framework/fingerprint_version")"
mkdir -p "$build/run_logs"

exec env FP_BINARY_DIR="$build" FP_RUN_LOGS="$build/run_logs" FP_ISOLATED=1 \
  PYTHONPATH="$root/tests/support:$root/tests/framework/dbus/wholeroad" PYTHONDONTWRITEBYTECODE=1 \
  "$root/tests/support/isolate.sh" \
    --copy "$build/libfppellart/libfppellart.so" /usr/lib/libfppellart.so \
    --copy "$root/libfppellart/security/keys/fp_keys.conf" /etc/pellart/fp_keys.conf \
    --copy "$build/tests/support/fake_yenvent/libfake_yenvent.so" /usr/lib/solvio/libyenvent.so \
    --overlay /run \
    -- "$build/tests/framework/dbus/wholeroad/road_runner" --control /run/fp-road-control \
    -- /usr/bin/python3 - <<'PY'
import os
import shutil
import sys
import time

import dbus

from bus import Client, Daemon, LogindMock, PrivateSystemBus, wait_until, write_log_config
from test_whole_road import ROOT, Road, Sensor, templates

sys.stdout.reconfigure(line_buffering=True)
ENROL = {1: "finished", 3: "merged, more needed", 4: "finger enrolled already", 100: "sample rejected",
         107: "move the finger", 2: "failed"}
IDENTIFY = {0: "match", 1: "no match", 100: "retry", -2: "session open failed", 110: "resumed"}
count = [0]


def step(text, action):
    count[0] += 1
    print("%2d  %s" % (count[0], text))
    started = time.monotonic()
    result = action()
    print("      -> %s   (%.2f s)" % (result, time.monotonic() - started))
    return result


def identify(road, finger, account):
    sigs = road.identify(finger, account)
    m, a = sigs[-1]
    if m == "IdentifyNoAccount":
        return "%s %s: %s, account %s" % (m, a, IDENTIFY.get(a[0], "?"), a[1])
    return "%s %s: %s" % (m, a, IDENTIFY.get(a[0], "?"))


def enrol(road, finger, account):
    os.makedirs(os.path.join(ROOT, account), exist_ok=True)
    steps = road.enroll(finger, os.path.join(ROOT, account, "finger1.dat"), account)
    for p, r in steps:
        print("      EnrollStatus progress %3d, %s (%d)" % (p, ENROL.get(r, "tip" if 107 <= r <= 110 else "?"), r))
    return "template files of %s: %s" % (account, templates(account))


def sleep_and_resume(road):
    start = road.mark()
    road.logind.emit_prepare_for_sleep(True)
    assert wait_until(lambda: road.logind.inhibitors() == [], 20), "the delay lock stayed"
    road.logind.emit_prepare_for_sleep(False)
    assert road.client.wait_signal("IdentifyStatus", 30, lambda a: a == [110], start=start), "no resume"
    assert wait_until(lambda: len(road.logind.inhibitors()) == 1, 10)
    return "delay lock released for the sleep, taken again; IdentifyStatus [110] after the resume"


def plug(road, line, state):
    start = road.mark()
    road.sensor.send(line)
    ok = road.client.wait_signal("DeviceStatus", 10, lambda a: a == [state], start=start)
    # The simulator's plug events do not reach the daemon yet (README).
    return "DeviceStatus [%s]" % state if ok else "no DeviceStatus [%s] within 10 s" % state


os.chmod("/etc/pellart/fp_keys.conf", 0o400)
write_log_config(4)
os.makedirs("/var/uos", exist_ok=True)
with open("/var/uos/os-license", "w") as f:
    f.write("run\n")
try:
    with PrivateSystemBus() as sysbus, LogindMock(sysbus) as logind:
        client = Client(sysbus)
        with Daemon(sysbus) as daemon:
            road = Road(sysbus, logind, Sensor(), daemon, client)
            step("start the daemon; the sensor comes up (MCU, key, TLS, chip, capture logic)",
                 lambda: "DeviceStatus [True]" if client.wait_signal("DeviceStatus", 60, lambda a: a == [True])
                 else "the sensor did not come up")
            step("enrol synthetic finger 1 for alice", lambda: enrol(road, 1, "alice"))
            step("identify finger 1 for alice", lambda: identify(road, 1, "alice"))
            step("identify finger 5 for alice", lambda: identify(road, 5, "alice"))
            step("sleep and resume", lambda: sleep_and_resume(road))
            step("identify finger 1 among all accounts", lambda: identify(road, 1, None))
            step("unplug the sensor", lambda: plug(road, "unplug", False))
            step("plug it in again", lambda: plug(road, "replug", True))
            step("identify finger 1 for alice", lambda: identify(road, 1, "alice"))
        client.close()
    print("stopped: daemon, bus, login manager mock; the namespace and the simulated sensor go with this process")
finally:
    for name in ("drv.log", "cvn_log.txt"):
        path = os.path.join("/var/log/pellart", name)
        if os.path.exists(path):
            shutil.copy(path, os.path.join(os.environ["FP_RUN_LOGS"], name))
PY
