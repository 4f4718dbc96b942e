"""Faults on the whole road: the real daemon, framework and sensor library
against the simulated MCU and chip of road_runner, with synthetic fingers.

Each row of the table starts work with a finger on the sensor (an
identification or an enrolment), brings in one fault of the link, the
sensor or the machine, and then checks what a user relies on: the call in
flight is answered (no lost reply), the daemon still runs, it has as many
threads and descriptors as before the row, the stored template files are
byte for byte what they were, and the next enrolment and identification
work."""
import os
import time

import dbus
import pytest

from bus import wait_until
from proc_state import descriptors, templates, threads
from test_whole_road import ALICE, ROOT, logs, road  # noqa: F401 (road: the fixture)

S = dbus.String
# How soon the daemon gives its delay lock back after the sleep announcement
# (the sanitizers slow every thread several times over).
RELEASE_LIMIT = 5.0 if os.environ.get("FP_TSAN") == "1" else 3.0 if os.environ.get("FP_ASAN") == "1" else 1.0
NEXT = os.path.join(ROOT, "next", "finger%d.dat")
WORK = os.path.join(ROOT, "work", "finger1.dat")


@pytest.fixture(scope="module")
def enrolled(road):  # noqa: F811
    for account in ("alice", "next", "work"):
        os.makedirs(os.path.join(ROOT, account), exist_ok=True)
    path = os.path.join(ROOT, "alice", "finger1.dat")
    if not os.path.exists(path):
        assert road.enroll(ALICE, path, "alice")[-1] == [100, 1]
    return road


def answered(box, what):
    assert wait_until(lambda: box, 90), "%s was not answered\n%s" % (what, logs())
    reply = box[0]
    assert not isinstance(reply, dbus.lowlevel.Message), "%s: %s" % (what, reply.get_error_name())
    return reply.args


def next_work(road, finger):
    """The next enrolment (of a finger not enrolled yet) and identification
    work. The new template goes again afterwards, so that every row enrols
    against the same templates: the more fingers are stored, the likelier a
    new one is taken for one of them, and that is the matcher's false-accept
    rate, not a fault of the row."""
    path = NEXT % finger
    steps = road.enroll(finger, path, "next")
    if steps[-1] == [100, 106]:
        # Taken for a stored finger all the same (that false-accept rate
        # again): nothing is stored, and another new finger is enrolled.
        assert not os.path.exists(path), "a duplicate finger was stored"
        steps = road.enroll(finger + 40, path, "next")
    assert steps[-1] == [100, 1], steps
    sigs = road.identify(ALICE, "alice")
    assert sigs[-1] == ("IdentifyStatus", [0]), "%r\n%s" % (sigs, logs())
    os.unlink(path)
    assert road.client.call("Reload", dbus.Int32(1)).args == [0]


def replug(road):
    mark = road.mark()
    road.sensor.send("replug")
    assert road.client.wait_signal("DeviceStatus", 60, lambda a: a == [True], start=mark), \
        "the sensor did not come back\n" + logs()


def wait_capture(road, start, work):
    """Until the work has started on the sensor."""
    if work == "enrol":
        assert road.client.wait_signal("EnrollStatus", 60, lambda a: True, start=start), logs()
    else:
        time.sleep(1.5)


# Each row: (label, work, fault, lift)
#   work   "identify" or "enrol": the call in flight
#   fault  road_runner commands sent before the work starts ("pre:"), or
#          once it waits for the sensor; or "unplug", "sleep"
#   lift   the finger is only tapped (lifted before a capture completes)
ROWS = [
    ("lost-ack", "identify", ["pre:fault 20 dropAck"], False),
    ("corrupt-ack", "identify", ["pre:fault 20 corruptAck"], False),
    ("corrupt-reply", "enrol", ["pre:fault 36 corruptReply"], False),
    ("silent-mcu", "identify", ["silent 1"], False),
    ("tls-alert", "identify", ["alert"], False),
    ("unplug-mid-capture", "identify", ["unplug"], False),
    ("sleep-mid-enrolment", "enrol", ["sleep"], False),
    ("finger-lifted-mid-capture", "identify", [], True),
    ("lost-reply", "identify", ["pre:fault 36 dropReply"], False),
]


@pytest.mark.parametrize("work,fault,lift", [pytest.param(*r[1:], id=r[0]) for r in ROWS])
def test_fault(enrolled, work, fault, lift, request):
    road = enrolled
    # Fingers of their own for the row's enrolments: one finger enrolled
    # twice would be refused as a duplicate.
    number = [r[0] for r in ROWS].index(request.node.callspec.id)
    work_finger, next_finger = 30 + number, 10 + number
    pid = road.daemon.pid
    assert wait_until(lambda: road.client.call("GetStatus").args == [0], 10)
    base_threads, base_fds, stored = threads(pid), descriptors(pid), templates(ROOT)
    # A row that fails half way still leaves the sensor and the machine as
    # it found them, so that the rows after it test their own fault.
    undo = {}
    request.addfinalizer(lambda: [action() for action in list(undo.values())])

    for command in fault:
        if command.startswith("pre:"):
            road.sensor.send(command[4:])
    start = road.mark()
    down, up = (0.04, 0.6) if lift else (0.6, 0.5)
    finger = ALICE if work == "identify" else work_finger
    # A fault while an identification waits for the finger comes before
    # the finger; one in an enrolment after its first step.
    mid = [c for c in fault if not c.startswith("pre:")]
    touch_first = work == "enrol" or not mid
    if touch_first:
        road.sensor.start_touching(finger, down=down, up=up)
    try:
        if work == "enrol":
            box = road.client.call_async("Enroll", S(WORK), S("work"), timeout=120)
        else:
            box = road.client.call_async("Identify", S("alice"), timeout=120)
        wait_capture(road, start, work)
        for command in mid:
            if command == "sleep":
                began = time.monotonic()
                road.logind.emit_prepare_for_sleep(True)
                undo["sleep"] = lambda: road.logind.emit_prepare_for_sleep(False)
                assert wait_until(lambda: road.logind.inhibitors() == [], 10), "delay lock kept"
                assert time.monotonic() - began < RELEASE_LIMIT
            elif command == "unplug":
                road.sensor.send("unplug")
                undo["unplug"] = lambda: road.sensor.send("replug")
                assert road.client.wait_signal("DeviceStatus", 20, lambda a: a == [False], start=start), logs()
            else:
                road.sensor.send(command)
                if command == "silent 1":
                    undo["silent"] = lambda: road.sensor.send("silent 0")
        if not touch_first:
            road.sensor.start_touching(finger, down=down, up=up)
        if lift or "silent 1" in fault:
            # No capture comes: the client gives up, as a login screen does.
            time.sleep(5)
            road.client.call_async("Close")
        # No lost reply.
        assert answered(box, work) == [0]
    finally:
        road.sensor.stop_touching()
    road.sensor.send("opcodes")
    member = "EnrollStatus" if work == "enrol" else "IdentifyStatus"
    assert road.client.wait_signal(member, 60, lambda a: True, start=start), \
        "no end of the work: %r\n%s" % (road.signals(start), logs())

    # Back to normal.
    if "silent 1" in fault:
        undo.pop("silent")()
    if "sleep" in fault:
        undo.pop("sleep")()
        assert road.client.wait_signal("IdentifyStatus", 30, lambda a: a == [110], start=start)
        assert wait_until(lambda: len(road.logind.inhibitors()) == 1, 10)
    if "unplug" in fault:
        undo.pop("unplug")
        replug(road)
    assert road.daemon.proc.poll() is None, "the daemon ended"
    assert wait_until(lambda: road.client.call("GetStatus").args == [0], 30), "still busy"
    assert not os.path.exists(WORK) or "sleep" not in fault, "an enrolment cut short stored its template"
    if os.path.exists(WORK):
        os.unlink(WORK)
    assert templates(ROOT) == stored
    next_work(road, next_finger)
    # Nothing left over (a thread about to end may still be there a while).
    assert wait_until(lambda: not threads(pid) - base_threads, 20), threads(pid) - base_threads
    assert wait_until(lambda: not descriptors(pid) - base_fds, 10), descriptors(pid) - base_fds
