"""Bad input on the bus.

The real daemon on a private system bus that carries the installed policy of
the service, with the login manager mock, the scripted sensor library and a
umockdev testbed holding one sensor bridge. One table drives every method
with wrong argument types, missing and extra arguments, empty and 1 MiB
strings, template paths that leave the template root and account names that
are not plain names; further rows call from another user, send 200 calls at
once and leave the bus in the middle of a call. After each row the daemon
must still be running and answer at once, be idle, and the sensor library
must not have been asked to store a template or to identify against an
account it should never see."""
import os
import shutil
import time

import dbus
import pytest

from bus import Client, FP_IFACE, FP_NAME, FP_PATH, NOBODY, POLICY, pump, run_as, wait_until
from scripted_road import GOOD_PATH, ROOT, scripted_road

pytestmark = pytest.mark.skipif(os.environ.get("FP_ISOLATED") != "1",
                                reason="the daemon writes fixed paths; run inside isolate.sh")

MIB = "x" * (1 << 20)

S, I, B = dbus.String, dbus.Int32, dbus.Boolean


@pytest.fixture(scope="module")
def system():
    # The test policy lets anyone own the login manager's name; the installed
    # policy, included after it, leaves the service to root alone.
    with scripted_road(includes=[POLICY]) as road:
        yield road


def assert_still_serving(system):
    """The daemon runs, answers a short call at once and is idle."""
    sysbus, _, fake, daemon, client = system
    assert daemon.proc.poll() is None, "the daemon ended"
    started = time.monotonic()
    assert wait_until(lambda: client.call("GetStatus", timeout=5).args == [0], 10), "still busy"
    assert client.call("DeviceProperties", timeout=5).args == [1, True]
    assert time.monotonic() - started < 5
    stored = [c for c in fake.calls() if c.startswith("FpStoreTemplate")]
    assert all(c == "FpStoreTemplate path=%s account=alice" % GOOD_PATH for c in stored), stored


# ---------------------------------------------------------------------------
# The table. Each row: member, arguments, expected outcome.
#   ("reply", [values])  the call is answered with these values
#   "refused"            answered -1, the sensor library was not asked
#   "enrol-failed"       answered 0 after EnrollStatus(progress, 2); nothing stored
#   "identified"         answered 0 after one identification

NO_ARGS = ["StartSession", "DeviceProperties", "ClearPovImage", "SearchDevice", "GetStatus", "Close",
           "IdentifyWithMultipleUser"]
NORMAL = {"StartSession": ("reply", [0]), "DeviceProperties": ("reply", [1, True]),
          "ClearPovImage": ("reply", [0]), "SearchDevice": ("reply", [True]), "GetStatus": ("reply", [0]),
          "Close": ("reply", [0]), "IdentifyWithMultipleUser": "identified"}

WRONG = [("int", [I(7)]), ("bool", [B(True)]), ("empty", [S("")]), ("1MiB", [S(MIB)]),
         ("three", [S("a"), I(1), B(False)])]

ROWS = []
# Members without arguments ignore what they are given.
for member in NO_ARGS:
    for label, args in WRONG:
        ROWS.append(("%s-%s" % (member, label), member, args, NORMAL[member]))
# Reload takes one int32 of 0 or more.
ROWS += [("Reload-none", "Reload", [], "refused"),
         ("Reload-negative", "Reload", [I(-1)], "refused"),
         ("Reload-int-and-extra", "Reload", [I(0), S("x")], "refused"),
         ("Reload-ok", "Reload", [I(0)], ("reply", [0]))]
ROWS += [("Reload-" + label, "Reload", args, "refused") for label, args in WRONG if label != "int"]
# Identify takes one plain account name shorter than 260 bytes.
ROWS += [("Identify-none", "Identify", [], "refused"),
         ("Identify-name-and-extra", "Identify", [S("alice"), S("bob")], "refused"),
         ("Identify-259", "Identify", [S("a" * 259)], "identified"),
         ("Identify-260", "Identify", [S("a" * 260)], "refused"),
         ("Identify-slash", "Identify", [S("alice/../bob")], "refused"),
         ("Identify-dotdot", "Identify", [S("..")], "refused"),
         ("Identify-dot", "Identify", [S(".")], "refused"),
         ("Identify-absolute", "Identify", [S("/etc")], "refused"),
         ("Identify-climb", "Identify", [S("../../../../tmp/planted")], "refused")]
ROWS += [("Identify-" + label, "Identify", args, "refused") for label, args in WRONG]
# Enroll runs its steps and refuses to store anywhere but root/<account>/<file>.
ROWS += [("Enroll-none", "Enroll", [], "enrol-failed"),
         ("Enroll-path-only", "Enroll", [S(GOOD_PATH)], "enrol-failed"),
         ("Enroll-types", "Enroll", [I(1), I(2)], "enrol-failed"),
         ("Enroll-swapped-types", "Enroll", [S(GOOD_PATH), I(2)], "enrol-failed"),
         ("Enroll-extra", "Enroll", [S(GOOD_PATH), S("alice"), S("bob")], "enrol-failed"),
         ("Enroll-empty", "Enroll", [S(""), S("")], "enrol-failed"),
         ("Enroll-empty-account", "Enroll", [S(ROOT + "//finger1.dat"), S("")], "enrol-failed"),
         ("Enroll-1MiB-path", "Enroll", [S(ROOT + "/alice/" + MIB), S("alice")], "enrol-failed"),
         ("Enroll-1MiB-account", "Enroll", [S(GOOD_PATH), S(MIB)], "enrol-failed"),
         ("Enroll-256-byte-path", "Enroll", [S(ROOT + "/alice/" + "f" * (256 - len(ROOT) - 7)), S("alice")],
          "enrol-failed"),
         ("Enroll-dotdot", "Enroll", [S(ROOT + "/alice/../../../../etc/shadow"), S("alice")], "enrol-failed"),
         ("Enroll-other-account", "Enroll", [S(ROOT + "/alice/../bob/f.dat"), S("alice")], "enrol-failed"),
         ("Enroll-absolute-outside", "Enroll", [S("/etc/cron.d/evil"), S("alice")], "enrol-failed"),
         ("Enroll-relative", "Enroll", [S("alice/finger1.dat"), S("alice")], "enrol-failed"),
         ("Enroll-account-slash", "Enroll", [S(ROOT + "/a/b/f.dat"), S("a/b")], "enrol-failed"),
         ("Enroll-account-dotdot", "Enroll", [S(ROOT + "/../f.dat"), S("..")], "enrol-failed"),
         ("Enroll-root-itself", "Enroll", [S(ROOT), S("alice")], "enrol-failed"),
         ("Enroll-folder", "Enroll", [S(ROOT + "/alice/"), S("alice")], "enrol-failed"),
         ("Enroll-newlines", "Enroll", [S(ROOT + "/alice/f\n.dat"), S("alice\n")], "enrol-failed")]
ROWS.append(("Enroll-good", "Enroll", [S(GOOD_PATH), S("alice")], "enrolled"))


@pytest.mark.parametrize("member,args,expect", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_bad_arguments(system, member, args, expect):
    sysbus, _, fake, daemon, client = system
    if member == "Enroll":
        fake.script(["identify result=0", "enroll result=3 progress=50", "enroll result=1 progress=100"])
    else:
        fake.script(["identify result=1"])
    before_calls = len(fake.calls())
    del client.signals[:]
    box = client.call_async(member, *args, timeout=30)
    assert wait_until(lambda: box, 30), "%s was not answered" % member
    reply = box[0]
    assert not isinstance(reply, dbus.lowlevel.Message), "error reply %s" % reply.get_error_name()
    pump(0.2)
    new_calls = fake.calls()[before_calls:]
    signals = [(m, a) for m, a, _ in client.signals]
    if expect == "refused":
        assert reply.args == [-1]
        assert not [c for c in new_calls if c.startswith(("FpAsync", "FpRefresh", "FpStore"))], new_calls
    elif expect == "enrol-failed":
        assert reply.args == [0]
        assert signals and signals[-1][0] == "EnrollStatus" and signals[-1][1][1] == 2, signals
        assert not [c for c in new_calls if c.startswith("FpStoreTemplate")], new_calls
    elif expect == "enrolled":
        assert reply.args == [0]
        assert signals[-1] == ("EnrollStatus", [100, 1])
        assert "FpStoreTemplate path=%s account=alice" % GOOD_PATH in new_calls
    elif expect == "identified":
        assert reply.args == [0]
        assert len([c for c in new_calls if c.startswith("FpAsyncIdentify")]) == 1, new_calls
    else:
        assert reply.args == expect[1]
    assert_still_serving(system)


# ---------------------------------------------------------------------------
# Another user, under the installed policy.

OTHER_USER = """
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
out = []
for member, sig, args in [("StartSession", "", []), ("DeviceProperties", "", []), ("ClearPovImage", "", []),
                          ("SearchDevice", "", []), ("GetStatus", "", []), ("Close", "", []),
                          ("Reload", "i", [0]), ("Enroll", "ss", ["%s", "alice"]), ("Identify", "s", ["alice"]),
                          ("IdentifyWithMultipleUser", "", [])]:
    try:
        bus.call_blocking("%s", "%s", "%s", member, sig, args, timeout=5)
        out.append(member + " answered")
    except dbus.exceptions.DBusException as e:
        out.append(member + " " + e.get_dbus_name())
print("\\n".join(out))
""" % (GOOD_PATH, FP_NAME, FP_PATH, FP_IFACE)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None, reason="needs root to act as another user")
def test_another_user_is_denied_every_method(system):
    sysbus, _, fake, daemon, client = system
    before_calls = len(fake.calls())
    done = run_as(NOBODY, OTHER_USER, sysbus.address, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    assert [l for l in lines if l] == [m + " org.freedesktop.DBus.Error.AccessDenied" for m in
                                       ["StartSession", "DeviceProperties", "ClearPovImage", "SearchDevice",
                                        "GetStatus", "Close", "Reload", "Enroll", "Identify",
                                        "IdentifyWithMultipleUser"]]
    assert fake.calls()[before_calls:] == []
    assert_still_serving(system)


# ---------------------------------------------------------------------------
# Many calls at once.

def test_two_hundred_calls_at_once(system):
    """200 calls from ten connections, sent before any is answered: every one
    is answered with a value its member can give, at most one worker runs at
    a time, and the daemon is idle after."""
    sysbus, _, fake, daemon, client = system
    fake.script(["identify result=1"] * 4)
    before = len(fake.calls())
    mix = [("GetStatus", [], [[0], [1]]), ("DeviceProperties", [], [[1, True]]), ("SearchDevice", [], [[True]]),
           ("Reload", [I(0)], [[0]]), ("Reload", [S("x")], [[-1]]), ("Identify", [I(3)], [[-1]]),
           ("Identify", [S("a/b")], [[-1]]), ("Identify", [S(MIB)], [[-1]]),
           ("ClearPovImage", [], [[0]]), ("StartSession", [], [[0]])]
    clients = [Client(sysbus) for _ in range(10)]
    try:
        pending = []
        for n in range(200):
            member, args, allowed = mix[n % len(mix)]
            if n % 50 == 20:
                # A real identification: it runs if the worker slot is free
                # when it arrives, and is refused otherwise.
                member, args, allowed = "Identify", [S("alice")], [[0], [-1]]
            pending.append((member, allowed, clients[n % 10].call_async(member, *args, timeout=120)))
        assert wait_until(lambda: all(box for _, _, box in pending), 120), \
            "%d calls unanswered" % sum(1 for _, _, box in pending if not box)
        for member, allowed, box in pending:
            assert not isinstance(box[0], dbus.lowlevel.Message), "%s: error %s" % (member, box[0].get_error_name())
            assert box[0].args in allowed, (member, box[0].args)
        calls = fake.calls()[before:]
        assert sum(1 for c in calls if c.startswith("FpAsyncIdentify")) <= 4
        assert [c for c in calls if c.startswith("overlap")] == []
    finally:
        for c in clients:
            c.close()
    assert_still_serving(system)


# ---------------------------------------------------------------------------
# Clients that leave in the middle of a call.

LEAVERS = [
    # (label, script, member, args, how long to wait before leaving)
    ("identify-waiting", ["identify"], "Identify", [S("alice")], "FpAsyncIdentifyFingerWithoutTmpls"),
    ("enrol-waiting", ["identify result=0", "enroll result=3 progress=30", "enroll"], "Enroll",
     [S(GOOD_PATH), S("alice")], "FpAsyncEnrollFinger"),
    ("all-accounts-waiting", ["identify"], "IdentifyWithMultipleUser", [], "FpAsyncIdentifyFingerWithoutAccountinfo"),
    ("slow-reload", ["hold FpRefreshTemplates 1500"], "Reload", [I(0)], "FpRefreshTemplates"),
    ("slow-clear", ["hold FpClearPovImage 1500"], "ClearPovImage", [], "FpClearPovImage"),
    ("at-once", [], "SearchDevice", [], None),
    ("huge-at-once", [], "Identify", [S(MIB)], None),
]


@pytest.mark.parametrize("script,member,args,started", [r[1:] for r in LEAVERS], ids=[r[0] for r in LEAVERS])
def test_client_leaves_mid_call(system, script, member, args, started):
    sysbus, _, fake, daemon, client = system
    fake.script(script)
    before = len(fake.calls())
    gone = Client(sysbus)
    gone.call_async(member, *args, timeout=30)
    gone.conn.flush()
    if started:
        assert wait_until(lambda: any(c.startswith(started) for c in fake.calls()[before:]), 10), fake.calls()[before:]
    gone.close()
    assert_still_serving(system)
    fake.script([])
