"""Faults on the road, as the daemon meets them.

The real daemon on a private bus with the login manager mock, the scripted
sensor library and a umockdev testbed with one bridge. Each row of the
table starts work (an enrolment or an identification, and a slow short call
beside it where the row says so), brings in one fault while the work waits
for the sensor, and then checks what a user relies on: every call that was
in flight is answered, the daemon still runs and answers at once, it has as
many threads and descriptors as before the row, the stored template files
are byte for byte what they were, and the next enrolment and
identification work.

The faults are what the sensor library reports or does when the link to
the sensor breaks (its start refusing, a device error in its report, no
report at all, an entry point that hangs), and what the machine does under
it (the bridge unplugged mid-capture, sleep mid-enrolment), plus the
finger lifted before a capture completes."""
import os

import dbus
import pytest

from bus import wait_until
from proc_state import descriptors, templates, threads
from scripted_road import GOOD_PATH, ROOT, replug, scripted_road, unplug

pytestmark = pytest.mark.skipif(os.environ.get("FP_ISOLATED") != "1",
                                reason="the daemon writes fixed paths; run inside isolate.sh")

S = dbus.String


@pytest.fixture(scope="module")
def system():
    # Templates stored before: they must come through every fault unchanged.
    for account, name in (("alice", "finger0.dat"), ("bob", "finger0.dat")):
        os.makedirs(os.path.join(ROOT, account), exist_ok=True)
        with open(os.path.join(ROOT, account, name), "wb") as f:
            f.write(os.urandom(4096))
    with scripted_road() as road:
        yield road


def enrol_and_identify(fake, client):
    """A full enrolment and a matching identification."""
    fake.script(["identify result=0", "enroll result=3 progress=50", "enroll result=1 progress=100"])
    mark = len(client.signals)
    assert client.call("Enroll", S(GOOD_PATH), S("alice"), timeout=30).args == [0]
    assert client.wait_signal("EnrollStatus", 5, lambda a: a == [100, 1], start=mark)
    fake.script(["identify result=2 index=0"])
    mark = len(client.signals)
    assert client.call("Identify", S("alice"), timeout=30).args == [0]
    assert client.wait_signal("IdentifyStatus", 5, lambda a: a == [0], start=mark)


# Each row: (label, scenario, work, fault, outcome)
#   work     "enrol" or "identify": the call in flight
#   fault    what happens once the work waits for the sensor:
#            None (the scenario holds the fault), "unplug", "sleep", "close"
#   outcome  the signal that ends the work
ROWS = [
    ("start-refused-identify", ["identify start=-1"], "identify", None, ("IdentifyStatus", [1])),
    ("start-refused-enrol", ["identify result=0", "enroll start=-1"], "enrol", None, ("EnrollStatus", [0, -1])),
    ("device-error-identify", ["identify result=-5"], "identify", None, ("IdentifyStatus", [1])),
    ("device-error-enrol", ["identify result=0", "enroll result=3 progress=30", "enroll result=-1 progress=30"],
     "enrol", None, ("EnrollStatus", [30, -1])),
    ("silent-sensor-identify", ["identify"], "identify", "close", ("IdentifyStatus", [1])),
    ("silent-sensor-enrol", ["identify result=0", "enroll"], "enrol", "close", ("EnrollStatus", [0, 2])),
    ("hanging-entry-point", ["hold FpClearPovImage 2500", "identify"], "identify", "close+clear",
     ("IdentifyStatus", [1])),
    ("unplug-mid-identify", ["identify"], "identify", "unplug", ("IdentifyStatus", [1])),
    ("unplug-mid-enrol", ["identify result=0", "enroll result=3 progress=40", "enroll"], "enrol", "unplug",
     ("EnrollStatus", [40, 2])),
    ("sleep-mid-enrol", ["identify result=0", "enroll result=3 progress=20", "enroll"], "enrol", "sleep",
     ("EnrollStatus", [20, 2])),
    ("sleep-mid-identify", ["identify"], "identify", "sleep", ("IdentifyStatus", [1])),
    ("finger-lifted-identify", ["identify result=101"], "identify", None, ("IdentifyStatus", [100])),
    ("finger-lifted-enrol", ["identify result=0", "enroll result=101 progress=0", "enroll result=3 progress=50",
                             "enroll result=1 progress=100"], "enrol", None, ("EnrollStatus", [100, 1])),
]


@pytest.mark.parametrize("scenario,work,fault,outcome", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_fault(system, scenario, work, fault, outcome):
    sysbus, logind, fake, daemon, client = system
    pid = daemon.pid
    # The baseline: after a warm-up, with nothing running.
    enrol_and_identify(fake, client)
    assert wait_until(lambda: client.call("GetStatus").args == [0], 5)
    base_threads, base_fds, stored = threads(pid), descriptors(pid), templates(ROOT)

    fake.script(scenario)
    mark = len(client.signals)
    before = len(fake.calls())
    if work == "enrol":
        box = client.call_async("Enroll", S(ROOT + "/alice/finger2.dat"), S("alice"), timeout=60)
        waits_in = "FpAsyncEnrollFinger"
    else:
        box = client.call_async("Identify", S("alice"), timeout=60)
        waits_in = "FpAsyncIdentify"
    assert wait_until(lambda: any(c.startswith(waits_in) for c in fake.calls()[before:]) or box, 10)
    others = []
    if fault == "unplug":
        unplug()
    elif fault == "sleep":
        logind.emit_prepare_for_sleep(True)
        assert wait_until(lambda: logind.inhibitors() == [], 10), "delay lock kept"
    elif fault and fault.startswith("close"):
        if fault == "close+clear":
            # A short call that hangs in the library, queued behind Close.
            others.append(client.call_async("ClearPovImage", timeout=60))
        others.append(client.call_async("Close", timeout=60))

    # No lost reply.
    assert wait_until(lambda: box and all(others), 30), "a call in flight was not answered"
    for reply in [box[0]] + [o[0] for o in others]:
        assert not isinstance(reply, dbus.lowlevel.Message), reply.get_error_name()
    assert box[0].args == [0]
    assert client.wait_signal(outcome[0], 5, lambda a: a == outcome[1], start=mark), client.signals[mark:]

    # Back to normal.
    if fault == "unplug":
        replug()
        assert client.wait_signal("DeviceStatus", 10, lambda a: a == [True], start=mark)
    elif fault == "sleep":
        logind.emit_prepare_for_sleep(False)
        assert client.wait_signal("IdentifyStatus", 10, lambda a: a == [110], start=mark)
        assert wait_until(lambda: len(logind.inhibitors()) == 1, 10)
    assert daemon.proc.poll() is None, "the daemon ended"
    assert wait_until(lambda: client.call("GetStatus").args == [0], 10), "still busy"
    enrol_and_identify(fake, client)
    # Nothing left over (a thread that was about to end may be gone: the
    # watch of a previous sleep entry lives some seconds).
    assert wait_until(lambda: not threads(pid) - base_threads, 15), threads(pid) - base_threads
    assert wait_until(lambda: not descriptors(pid) - base_fds, 10), descriptors(pid) - base_fds
    assert templates(ROOT) == stored
    assert [c for c in fake.calls() if c.startswith("overlap")] == []


def test_next_work_the_moment_the_answer_arrives(system):
    """A caller that starts its next identification as soon as the previous
    one is answered is never refused as busy: the worker that answered only
    returns then."""
    sysbus, logind, fake, daemon, client = system
    for n in range(40):
        fake.script(["identify result=2 index=0"])
        assert client.call("Identify", S("alice"), timeout=30).args == [0], "refused at %d" % n
