"""The real daemon on a private system bus with the login manager mock, the
scripted sensor library at "/usr/lib/libfppellart.so" and a umockdev testbed
holding one sensor bridge (session_usb_runner; SIGUSR1 to the runner unplugs
the bridge, SIGUSR2 plugs it in again): enrolment and identification as the
client sees them, sleep and shutdown, the forced resume and USB hot plug."""
import os
import shutil
import signal
import tempfile
import time

import dbus
import pytest

from bus import Client, Daemon, LogindMock, PrivateSystemBus, pump, wait_until, write_log_config

pytestmark = pytest.mark.skipif(os.environ.get("FP_ISOLATED") != "1",
                                reason="the daemon writes fixed paths; run inside isolate.sh")

ROOT = "/var/lib/dde-daemon/fingerprint/corvane"
GOOD_PATH = ROOT + "/alice/finger1.dat"


class FakeSensor:
    """The scripted library's scenario and call log (files it reads and
    appends to at every call)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fp-session-fake.")
        self.scenario_path = os.path.join(self.dir, "scenario")
        self.calls_path = os.path.join(self.dir, "calls")
        self.script([])
        open(self.calls_path, "w").close()
        os.environ["FAKE_FPPELLART_SCENARIO"] = self.scenario_path
        os.environ["FAKE_FPPELLART_CALLS"] = self.calls_path

    def script(self, lines):
        with open(self.scenario_path, "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def calls(self):
        with open(self.calls_path) as f:
            return f.read().splitlines()

    def count(self, prefix):
        return sum(1 for c in self.calls() if c.startswith(prefix))

    def wait(self, prefix, n=1, timeout=10):
        return wait_until(lambda: self.count(prefix) >= n, timeout)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def bus():
    write_log_config(4)
    os.makedirs("/var/uos", exist_ok=True)
    with open("/var/uos/os-license", "w") as f:
        f.write("test\n")
    with PrivateSystemBus() as sysbus:
        with LogindMock(sysbus) as logind:
            yield sysbus, logind


class System:
    def __init__(self, sysbus, logind, fake, daemon, client):
        self.bus, self.logind, self.fake, self.daemon, self.client = sysbus, logind, fake, daemon, client
        self.startup = []

    def signals(self, start=0):
        pump(0.05)  # hand what has arrived to the client's collector
        return [(m, a) for m, a, _ in self.client.signals[start:]]

    def wait_signals(self, n, timeout=10, start=0):
        return wait_until(lambda: len(self.client.signals) - start >= n, timeout)


@pytest.fixture
def system(bus):
    """A fresh daemon per test, its start-up announcements already seen."""
    sysbus, logind = bus
    fake = FakeSensor()
    client = Client(sysbus)
    with Daemon(sysbus) as daemon:
        s = System(sysbus, logind, fake, daemon, client)
        assert s.wait_signals(2), "no start-up announcement"
        assert wait_until(lambda: len(logind.inhibitors()) == 1, 10)
        s.startup = s.signals()
        del client.signals[:]
        yield s
    client.close()
    fake.remove()


def enroll_outcome(s, path=GOOD_PATH, account="alice", timeout=20):
    """Runs one Enroll to its reply; returns (reply, signals)."""
    box = s.client.call_async("Enroll", dbus.String(path), dbus.String(account), timeout=timeout)
    assert wait_until(lambda: box, timeout), "Enroll was not answered"
    return box[0].args, s.signals()


def usb(sig):
    # The runner that owns the testbed is this test's parent process.
    os.kill(os.getppid(), sig)


def test_startup_announces_the_sensor(system):
    assert system.startup == [("DeviceStatus", [False]), ("DeviceStatus", [True])]
    assert system.fake.count("FpStartSession") == 1
    assert system.fake.count("FpUsbSuspend") >= 1


# ---------------------------------------------------------------------------
# Enrolment.

def test_full_enrolment(system):
    s = system
    s.fake.script(["identify result=0",
                   "enroll result=3 progress=25",
                   "enroll result=101 progress=25",
                   "enroll result=109 progress=50",
                   "enroll result=3 progress=75",
                   "enroll result=1 progress=100"])
    reply, sigs = enroll_outcome(s)
    assert reply == [0]
    assert sigs == [("EnrollStatus", [3, 3]), ("EnrollStatus", [25, 3]), ("EnrollStatus", [25, 100]),
                    ("EnrollStatus", [50, 107]), ("EnrollStatus", [75, 3]), ("EnrollStatus", [100, 1])]
    assert "FpStoreTemplate path=%s account=alice" % GOOD_PATH in s.fake.calls()
    assert s.client.call("GetStatus").args == [0]


def test_finger_already_enrolled_is_checked_again(system):
    s = system
    s.fake.script(["identify result=2 account=bob",
                   "identify result=0",
                   "enroll result=1 progress=100"])
    reply, sigs = enroll_outcome(s)
    assert reply == [0]
    assert sigs == [("EnrollStatus", [0, 4]), ("EnrollStatus", [3, 3]), ("EnrollStatus", [100, 1])]


@pytest.mark.parametrize("result,final", [(106, 106), (2, 2), (-1, -1), (0, 2), (-10, 2)])
def test_step_results_that_end_the_enrolment(system, result, final):
    s = system
    s.fake.script(["identify result=0",
                   "enroll result=3 progress=40",
                   "enroll result=%d progress=60" % result])
    reply, sigs = enroll_outcome(s)
    assert reply == [0]
    assert sigs == [("EnrollStatus", [3, 3]), ("EnrollStatus", [40, 3]), ("EnrollStatus", [60, final])]
    assert s.fake.count("FpStoreTemplate") == 0


def test_enrolment_ends_after_thirty_two_captures(system):
    s = system
    s.fake.script(["identify result=0"] + ["enroll result=101 progress=10"] * 31 +
                  ["enroll result=1 progress=100"])
    reply, sigs = enroll_outcome(s, timeout=40)
    assert reply == [0]
    assert len(sigs) == 33
    assert sigs[-1] == ("EnrollStatus", [100, 2])
    assert s.fake.count("FpAsyncEnrollFinger") == 32
    assert s.fake.count("FpStoreTemplate") == 0


@pytest.mark.parametrize("path,account", [
    ("/etc/cron.d/evil", "alice"),
    (ROOT + "/../../../../etc/passwd", "alice"),
    (ROOT + "/alice/f.dat", "../alice"),
    # alice's finger stored in bob's folder would unlock as bob.
    (ROOT + "/bob/f.dat", "alice"),
    (ROOT + "/alice/../bob/f.dat", "alice"),
    (ROOT + "/alice/deeper/f.dat", "alice"),
])
def test_template_outside_the_root_is_refused(system, path, account):
    s = system
    s.fake.script(["identify result=0", "enroll result=1 progress=100"])
    reply, sigs = enroll_outcome(s, path, account)
    assert reply == [0]
    assert sigs[-1] == ("EnrollStatus", [100, 2])
    assert s.fake.count("FpStoreTemplate") == 0


def test_close_during_enrolment(system):
    s = system
    s.fake.script(["identify result=0", "enroll result=3 progress=30", "enroll"])
    box = s.client.call_async("Enroll", dbus.String(GOOD_PATH), dbus.String("alice"), timeout=30)
    assert s.wait_signals(2)
    assert s.fake.wait("FpAsyncEnrollFinger", 2)
    assert s.client.call("GetStatus").args == [1]
    started = time.monotonic()
    assert s.client.call("Close").args == [0]
    assert time.monotonic() - started < 3   # woken, not cancelled
    assert wait_until(lambda: box, 10), "Enroll was not answered"
    assert box[0].args == [0]
    time.sleep(0.3)
    assert s.signals() == [("EnrollStatus", [3, 3]), ("EnrollStatus", [30, 3]), ("EnrollStatus", [30, 2])]
    assert s.client.call("GetStatus").args == [0]
    assert s.fake.count("FpScanCancel") >= 1


def test_second_enroll_while_one_runs_is_refused(system):
    s = system
    s.fake.script(["identify result=0", "enroll"])
    first = s.client.call_async("Enroll", dbus.String(GOOD_PATH), dbus.String("alice"), timeout=30)
    assert s.fake.wait("FpAsyncEnrollFinger")
    assert s.client.call("Enroll", dbus.String(GOOD_PATH), dbus.String("bob")).args == [-1]
    assert not first
    assert s.client.call("Close").args == [0]
    assert wait_until(lambda: first, 10) and first[0].args == [0]


@pytest.mark.parametrize("second_member, second_args", [
    ("Identify", [dbus.String("bob")]),
    ("Enroll", [dbus.String(GOOD_PATH), dbus.String("bob")]),
    ("IdentifyWithMultipleUser", []),
])
def test_one_worker_at_a_time(system, second_member, second_args):
    s = system
    s.fake.script(["identify"])   # the first identification never ends by itself
    first = s.client.call_async("Identify", dbus.String("alice"), timeout=30)
    assert s.fake.wait("FpAsyncIdentifyFingerWithoutTmpls")
    started = time.monotonic()
    assert s.client.call(second_member, *second_args, timeout=30).args == [-1]
    assert time.monotonic() - started < 1
    assert not first, "the second call must be refused while the first runs"
    assert s.client.call("Close").args == [0]
    assert wait_until(lambda: first, 10) and first[0].args == [0]
    # Only the first call's work ran.
    assert s.fake.count("FpAsync") == 1
    assert s.signals() == [("IdentifyStatus", [1])]


# ---------------------------------------------------------------------------
# Identification.

@pytest.mark.parametrize("record,signal", [
    ("result=2 index=0", 0), ("result=104 index=1", 0), ("result=0", 1), ("result=1", 1),
    ("result=101", 100), ("result=105", 1),
])
def test_identify_one_account(system, record, signal):
    s = system
    s.fake.script(["identify " + record])
    assert s.client.call("Identify", dbus.String("alice"), timeout=20).args == [0]
    assert s.signals() == [("IdentifyStatus", [signal])]
    assert "FpAsyncIdentifyFingerWithoutTmpls account=alice" in s.fake.calls()


def test_identify_all_accounts_and_the_status_dependent_signal(system):
    s = system
    s.fake.script(["identify result=2 account=carol", "identify result=0"])
    assert s.client.call("IdentifyWithMultipleUser", timeout=20).args == [0]
    assert s.signals() == [("IdentifyNoAccount", [0, "carol"])]
    # While the last work was an identification among all (and the session
    # stayed open), a resume is announced in the same form.
    s.logind.emit_prepare_for_sleep(False)
    assert s.client.wait_signal("IdentifyNoAccount", 20, lambda a: a == [110, "carol"], start=1)
    # An identification for one account brings the plain form back.
    assert s.client.call("Identify", dbus.String("carol"), timeout=20).args == [0]
    assert s.signals()[-1] == ("IdentifyStatus", [1])


# ---------------------------------------------------------------------------
# Sleep and shutdown.

@pytest.mark.parametrize("announce,kind", [("emit_prepare_for_sleep", 1), ("emit_prepare_for_shutdown", 0)])
def test_sleep_entry_and_resume(system, announce, kind):
    s = system
    getattr(s.logind, announce)(True)
    assert wait_until(lambda: s.logind.inhibitors() == [], 20)
    calls = s.fake.calls()
    assert "FpEnterStopS3 kind=%d" % kind in calls
    assert "FpS3StopSession" in calls
    assert calls.index("FpEnterStopS3 kind=%d" % kind) < calls.index("FpS3StopSession")
    assert s.client.call("Identify", dbus.String("alice")).args == [-1]   # refused while going down
    getattr(s.logind, announce)(False)
    assert s.client.wait_signal("IdentifyStatus", 20, lambda a: a == [110])
    assert wait_until(lambda: len(s.logind.inhibitors()) == 1, 10)
    assert s.fake.count("FpS3StartSession") == 1
    # A second announcement of the resume changes nothing.
    getattr(s.logind, announce)(False)
    time.sleep(1)
    assert len(s.logind.inhibitors()) == 1
    assert [sig for sig in s.signals() if sig[0] == "IdentifyStatus"] == [("IdentifyStatus", [110])]


def test_sleep_during_enrolment(system):
    s = system
    s.fake.script(["identify result=0", "enroll result=3 progress=20", "enroll"])
    box = s.client.call_async("Enroll", dbus.String(GOOD_PATH), dbus.String("alice"), timeout=30)
    assert s.fake.wait("FpAsyncEnrollFinger", 2)
    s.logind.emit_prepare_for_sleep(True)
    assert wait_until(lambda: box, 10), "Enroll was not answered"
    assert box[0].args == [0]
    assert wait_until(lambda: s.logind.inhibitors() == [], 20)
    assert s.signals()[-1] == ("EnrollStatus", [20, 2])
    assert s.fake.count("FpS3StopSession") == 1
    s.logind.emit_prepare_for_sleep(False)
    assert s.client.wait_signal("IdentifyStatus", 20, lambda a: a == [110])


def test_resume_before_any_sleep_keeps_one_lock(system):
    s = system
    s.logind.emit_prepare_for_sleep(False)
    assert s.client.wait_signal("IdentifyStatus", 20, lambda a: a == [110])
    time.sleep(0.5)
    assert len(s.logind.inhibitors()) == 1


def test_forced_resume_when_the_return_is_not_announced(system):
    """The watch of a sleep entry acts only while that entry is the latest:
    here the first entry's watch must stay quiet and the second one forces
    the resume about 13 s after it."""
    s = system
    s.logind.emit_prepare_for_sleep(True)
    assert wait_until(lambda: s.logind.inhibitors() == [], 20)
    s.logind.emit_prepare_for_sleep(False)
    assert s.client.wait_signal("IdentifyStatus", 10, lambda a: a == [110])
    time.sleep(2)
    second_entry = time.monotonic()
    s.logind.emit_prepare_for_sleep(True)
    assert wait_until(lambda: s.logind.inhibitors() == [], 20)
    start = len(s.client.signals)
    forced = s.client.wait_signal("IdentifyStatus", 25, lambda a: a == [110], start=start)
    assert forced, "no forced resume"
    elapsed = forced[2] - second_entry
    assert 12 <= elapsed <= 20, elapsed
    assert wait_until(lambda: len(s.logind.inhibitors()) == 1, 10)
    # The forced resume opens the session the ordinary way.
    assert s.fake.count("FpS3StartSession") == 1
    assert s.fake.wait("FpStartSession", 2)


# ---------------------------------------------------------------------------
# USB hot plug.

def test_unplug_during_enrolment_and_plug_in_again(system):
    s = system
    s.fake.script(["identify result=0", "enroll result=3 progress=40", "enroll"])
    box = s.client.call_async("Enroll", dbus.String(GOOD_PATH), dbus.String("alice"), timeout=30)
    assert s.fake.wait("FpAsyncEnrollFinger", 2)
    usb(signal.SIGUSR1)
    assert wait_until(lambda: box, 15), "Enroll was not answered"
    assert box[0].args == [0]
    time.sleep(0.3)
    assert s.signals() == [("EnrollStatus", [3, 3]), ("EnrollStatus", [40, 3]), ("DeviceStatus", [False]),
                           ("EnrollStatus", [40, 2])]
    assert s.fake.wait("FpStopSession")
    assert s.client.call("GetStatus").args == [0]
    starts = s.fake.count("FpStartSession")
    usb(signal.SIGUSR2)
    assert s.client.wait_signal("DeviceStatus", 15, lambda a: a == [True])
    assert s.fake.count("FpStartSession") == starts + 1


def test_unplug_never_closes_the_library_under_a_running_call(system):
    """The library forbids ending the session or the library while another
    entry point runs: the removal wakes the enrolment, whose worker then lets
    the sensor's USB sleep, while the removal closes the session."""
    s = system
    s.fake.script(["identify result=0", "enroll result=3 progress=40", "enroll",
                   "hold FpUsbSuspend 400", "hold FpUsbResume 300"])
    box = s.client.call_async("Enroll", dbus.String(GOOD_PATH), dbus.String("alice"), timeout=30)
    assert s.fake.wait("FpAsyncEnrollFinger", 2)
    usb(signal.SIGUSR1)
    assert wait_until(lambda: box, 15), "Enroll was not answered"
    assert s.fake.wait("FpExit")
    time.sleep(0.5)
    calls = s.fake.calls()
    assert [c for c in calls if c.startswith("overlap")] == [], calls
    usb(signal.SIGUSR2)   # plugged in again for the tests that follow
    assert s.client.wait_signal("DeviceStatus", 15, lambda a: a == [True])


def test_worker_of_a_caller_that_left_the_bus_is_stopped(system):
    """A client that disappears while its enrolment runs (it crashed, or was
    killed) never leaves the daemon busy: the work is stopped as Close would
    stop it."""
    s = system
    s.fake.script(["identify result=0", "enroll result=3 progress=30", "enroll"])
    gone = Client(s.bus)
    gone.call_async("Enroll", dbus.String(GOOD_PATH), dbus.String("alice"), timeout=30)
    assert s.fake.wait("FpAsyncEnrollFinger", 2)
    assert s.client.call("GetStatus").args == [1]
    gone.close()
    assert wait_until(lambda: s.client.call("GetStatus").args == [0], 10), "still busy"
    assert s.fake.count("FpScanCancel") >= 1
    assert s.client.wait_signal("EnrollStatus", 5, lambda a: a == [30, 2])
    # The daemon takes new work at once.
    s.fake.script(["identify result=2 index=0"])
    assert s.client.call("Identify", dbus.String("alice"), timeout=20).args == [0]
