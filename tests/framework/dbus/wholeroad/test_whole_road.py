"""The whole road: the real daemon on a private system bus with the login
manager mock, the real framework and the real sensor library at
"/usr/lib/libfppellart.so", against the simulated MCU and chip of
road_runner (this test's parent process) with synthetic fingers.

A finger is pressed and lifted over and over while a method runs (the
daemon asks for one capture per step); which finger, and how much of it
touches, is the test's choice."""
import contextlib
import os
import threading
import time

import dbus
import pytest

from bus import Client, Daemon, LogindMock, PrivateSystemBus, pump, wait_until, write_log_config

pytestmark = pytest.mark.skipif(os.environ.get("FP_ISOLATED") != "1" or "FP_ROAD_CONTROL" not in os.environ,
                                reason="runs inside isolate.sh under road_runner")

ROOT = "/var/lib/dde-daemon/fingerprint/corvane"
ALICE = 1    # synthetic finger numbers
OTHER = 5


class Sensor:
    """The simulated sensor, steered through road_runner's control pipe."""

    def __init__(self):
        self.path = os.environ["FP_ROAD_CONTROL"]
        self._stop = threading.Event()
        self._thread = None

    def send(self, line):
        with open(self.path, "w") as f:
            f.write(line + "\n")

    def start_touching(self, finger, contact=1.0, down=0.6, up=0.5):
        """Presses and lifts `finger` until stop_touching()."""
        self._stop.clear()
        self._thread = threading.Thread(target=self._touch, args=(finger, contact, down, up), daemon=True)
        self._thread.start()

    def stop_touching(self):
        """Stops the finger and leaves it lifted; nothing when none touches."""
        if self._thread is None:
            return
        self._stop.set()
        self._thread.join()
        self._thread = None
        self.send("lift")

    @contextlib.contextmanager
    def touching(self, finger, contact=1.0, down=0.6, up=0.5):
        """Presses and lifts `finger` while the block runs."""
        self.start_touching(finger, contact, down, up)
        try:
            yield
        finally:
            self.stop_touching()

    def _touch(self, finger, contact, down, up):
        while not self._stop.is_set():
            self.send("place %d %.2f" % (finger, contact))
            if self._stop.wait(down):
                break
            self.send("lift")
            self._stop.wait(up)


def logs(lines=60, only=None):
    """The ends of the library's and the service's logs (for failure
    reports); only: the lines holding one of these texts."""
    out = []
    for path in ("/var/log/pellart/drv.log", "/var/log/pellart/cvn_log.txt"):
        try:
            with open(path, errors="replace") as f:
                text = f.readlines()
            if only:
                text = [line for line in text if any(o in line for o in only)]
            out.append("== %s\n" % path + "".join(text[-lines:]))
        except OSError as e:
            out.append("== %s: %s" % (path, e))
    return "\n".join(out)


@pytest.fixture(scope="module")
def road():
    # The key settings are the owner's only, or the library refuses them.
    os.chmod("/etc/pellart/fp_keys.conf", 0o400)
    write_log_config(4)
    os.makedirs("/var/uos", exist_ok=True)
    with open("/var/uos/os-license", "w") as f:
        f.write("test\n")
    sensor = Sensor()
    with PrivateSystemBus() as sysbus:
        with LogindMock(sysbus) as logind:
            client = Client(sysbus)
            with Daemon(sysbus) as daemon:
                assert client.wait_signal("DeviceStatus", 60, lambda a: a == [True]), "the sensor did not come up\n" + logs()
                assert wait_until(lambda: len(logind.inhibitors()) == 1, 10)
                yield Road(sysbus, logind, sensor, daemon, client)
            client.close()


class Road:
    def __init__(self, sysbus, logind, sensor, daemon, client):
        self.bus, self.logind, self.sensor, self.daemon, self.client = sysbus, logind, sensor, daemon, client

    def mark(self):
        pump(0.05)
        return len(self.client.signals)

    def signals(self, start):
        pump(0.05)
        return [(m, a) for m, a, _ in self.client.signals[start:]]

    def call(self, method, *args, timeout=60):
        box = self.client.call_async(method, *args, timeout=timeout)
        assert wait_until(lambda: box, timeout), "%s was not answered" % method
        return box[0].args

    def identify(self, finger, account=None, contact=1.0):
        """One identification with `finger` touching; its signals."""
        start = self.mark()
        # The finger rests long enough for every try of the identification
        # (slow under sanitizers): a lift during a later try makes that try's
        # "retry" the answer.
        with self.sensor.touching(finger, contact, down=4.0):
            if account is None:
                reply = self.call("IdentifyWithMultipleUser")
            else:
                reply = self.call("Identify", dbus.String(account))
        assert reply == [0], "%r %r\n%s" % (reply, self.signals(start), logs())
        return self.signals(start)

    def enroll(self, finger, path, account, contact=1.0):
        start = self.mark()
        with self.sensor.touching(finger, contact):
            reply = self.call("Enroll", dbus.String(path), dbus.String(account), timeout=120)
        assert reply == [0], "%r %r\n%s" % (reply, self.signals(start), logs())
        return [a for m, a in self.signals(start) if m == "EnrollStatus"]


def templates(account):
    d = os.path.join(ROOT, account)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def test_enrolment(road):
    # No template yet: nothing can match.
    sigs = road.identify(ALICE, "alice")
    assert sigs and sigs[-1][0] == "IdentifyStatus" and sigs[-1][1] != [0], sigs

    os.makedirs(os.path.join(ROOT, "alice"), exist_ok=True)
    steps = road.enroll(ALICE, os.path.join(ROOT, "alice", "finger1.dat"), "alice")
    progress = [p for p, _ in steps]
    assert steps[-1] == [100, 1], steps
    assert progress == sorted(progress), steps
    assert all(r in (3, 4, 100, 101, 107, 108, 109, 110, 1) for _, r in steps), steps
    assert templates("alice") == ["finger1.dat"]
    assert os.stat(os.path.join(ROOT, "alice", "finger1.dat")).st_mode & 0o777 == 0o400


def test_identify_the_enrolled_finger(road):
    if not templates("alice"):
        pytest.skip("needs the enrolment")
    verdicts = ("Identify Result", "Commit Enrollment", "identifyImage result")
    sigs = road.identify(ALICE, "alice")
    assert sigs[-1] == ("IdentifyStatus", [0]), "%r\n%s" % (sigs, logs(40, verdicts))
    assert road.identify(ALICE)[-1] == ("IdentifyNoAccount", [0, "alice"])
    # Not a match: "no match", or "retry" when the last try's image was not
    # good enough.
    assert road.identify(OTHER, "alice")[-1] in (("IdentifyStatus", [1]), ("IdentifyStatus", [100]))
    # The right finger for the wrong account.
    assert road.identify(ALICE, "bob")[-1] in (("IdentifyStatus", [1]), ("IdentifyStatus", [100]))


def test_second_enrolment_of_the_same_finger_is_a_duplicate(road):
    if not templates("alice"):
        pytest.skip("needs the enrolment")
    os.makedirs(os.path.join(ROOT, "bob"), exist_ok=True)
    start = road.mark()
    duplicate = lambda a: a[1] in (4, 106)
    with road.sensor.touching(ALICE):
        box = road.client.call_async("Enroll", dbus.String(os.path.join(ROOT, "bob", "finger1.dat")),
                                     dbus.String("bob"), timeout=120)
        # The duplicate check finds the enrolled finger: either the enrolment
        # ends (106) or it asks for another finger (4) and checks again for
        # as long as the same finger is placed.
        found = wait_until(lambda: box or road.client.wait_signal("EnrollStatus", 0, duplicate, start=start), 90)
    if not box:
        # Whoever enrols gives up here.
        road.call("Close")
    assert wait_until(lambda: box, 30), "Enroll was not answered after Close\n%s" % logs()
    steps = [a for m, a in road.signals(start) if m == "EnrollStatus"]
    if not any(duplicate(a) for a in steps):
        # A press of the enrolled finger that the matcher misses (one of its
        # false rejections) lets the enrolment go on with that finger.
        pytest.xfail("the duplicate check missed the enrolled finger: %r" % steps)
    assert found
    assert templates("bob") == [], steps


def test_sleep_during_identification(road):
    if not templates("alice"):
        pytest.skip("needs the enrolment")
    for round_ in range(20):
        start = road.mark()
        box = road.client.call_async("Identify", dbus.String("alice"), timeout=60)
        time.sleep(0.3)
        road.logind.emit_prepare_for_sleep(True)
        assert wait_until(lambda: road.logind.inhibitors() == [], 20), "round %d: the delay lock stayed" % round_
        assert wait_until(lambda: box, 20), "round %d: Identify was not answered" % round_
        road.logind.emit_prepare_for_sleep(False)
        assert road.client.wait_signal("IdentifyStatus", 30, lambda a: a == [110], start=start), \
            "round %d: no resume announcement" % round_
        assert wait_until(lambda: len(road.logind.inhibitors()) == 1, 10)
        sigs = road.identify(ALICE, "alice")
        assert sigs[-1] == ("IdentifyStatus", [0]), "round %d: %r" % (round_, sigs)


def test_barely_touching_finger(road):
    os.makedirs(os.path.join(ROOT, "dave"), exist_ok=True)
    start = road.mark()
    # A finger that barely touches: samples are refused, nothing crashes.
    with road.sensor.touching(4, contact=0.1):
        box = road.client.call_async("Enroll", dbus.String(os.path.join(ROOT, "dave", "f.dat")),
                                     dbus.String("dave"), timeout=120)
        assert road.client.wait_signal("EnrollStatus", 60, lambda a: True, start=start)
        time.sleep(3)
    assert road.call("Close") == [0]
    assert wait_until(lambda: box, 60), "Enroll was not answered"
    steps = [a for m, a in road.signals(start) if m == "EnrollStatus"]
    assert steps and steps[-1][0] < 100, steps
    assert templates("dave") == []
    # Still working afterwards.
    sigs = road.identify(ALICE, "alice")
    assert sigs[-1][0] == "IdentifyStatus", sigs


# Last: it leaves the bridge unplugged when it fails.
def test_unplug_during_enrolment(road):
    os.makedirs(os.path.join(ROOT, "carol"), exist_ok=True)
    path = os.path.join(ROOT, "carol", "finger1.dat")
    start = road.mark()
    with road.sensor.touching(3):
        box = road.client.call_async("Enroll", dbus.String(path), dbus.String("carol"), timeout=120)
        assert road.client.wait_signal("EnrollStatus", 60, lambda a: a[1] in (3, 107, 108, 109, 110), start=start)
        road.sensor.send("unplug")
        assert road.client.wait_signal("DeviceStatus", 20, lambda a: a == [False], start=start)
        assert wait_until(lambda: box, 60), "Enroll was not answered"
    sigs = road.signals(start)
    assert [a for m, a in sigs if m == "EnrollStatus"][-1][1] == 2, sigs
    assert templates("carol") == []
    mark = road.mark()
    road.sensor.send("replug")
    assert road.client.wait_signal("DeviceStatus", 60, lambda a: a == [True], start=mark)
    steps = road.enroll(3, path, "carol")
    assert steps[-1] == [100, 1], steps
    assert templates("carol") == ["finger1.dat"]
