"""The framework's client calls against a mock peer on a private system bus:
replies, retries on a failed reply, and the length limit of the save call."""
import os
import subprocess

import pytest

from bus import Peer, PrivateSystemBus

DRIVER = os.environ.get("CLIENT_CALL_DRIVER", "")

pytestmark = pytest.mark.skipif(os.environ.get("FP_ISOLATED") != "1",
                                reason="writes /var/log/pellart; run inside isolate.sh")

GOOD = "ret = (0, 0)"


@pytest.fixture
def peer():
    with PrivateSystemBus() as sysbus:
        with Peer(sysbus) as p:
            yield sysbus, p


def configure(p, status=GOOD, enroll=GOOD, save=GOOD, stop=GOOD, enroll_out="ii"):
    p.add_method("GetWorkingStatus", "ss", "ii", status)
    p.add_method("EnrollFingerprint", "ss", enroll_out, enroll)
    p.add_method("SaveFingerprint", "ss", "ii", save)
    p.add_method("StopFingerprint", "ss", "ii", stop)


def run(sysbus, *commands):
    done = subprocess.run([DRIVER] + [str(c) for c in commands], env=sysbus.env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    results = []
    for line in done.stdout.splitlines():
        name, ret, value = line.split()
        results.append((name, int(ret.split("=")[1]), int(value.split("=")[1])))
    return results


def count(calls, member):
    return sum(1 for m, _ in calls if m == member)


@pytest.mark.parametrize("enroll_out, enroll_code, want_ret, want_progress, want_calls", [
    ("ii", "ret = (5, 0)", 0, 5, 1),                 # progress taken from the reply
    ("ii", "ret = (5, 1)", -1, -7, 3),               # failed result: sent three times, progress untouched
    ("si", "ret = ('five', 0)", -1, -7, 3),          # first value not an int32
    ("i", "ret = 5", -1, -7, 3),                     # second value missing
    ("ii", "raise dbus.exceptions.DBusException('busy', name='com.corvane.Error.Busy')", -1, -7, 3),
])
def test_enroll_call_reply_and_retries(peer, enroll_out, enroll_code, want_ret, want_progress, want_calls):
    sysbus, p = peer
    configure(p, enroll=enroll_code, enroll_out=enroll_out)
    results = run(sysbus, "init", "enroll")
    assert results[0] == ("init", 0, 24)
    assert results[1] == ("enroll", want_ret, want_progress)
    calls = p.calls()
    assert count(calls, "GetWorkingStatus") == 1
    assert count(calls, "EnrollFingerprint") == want_calls
    assert ("EnrollFingerprint", ["enrollFingerprint", "reserved"]) in calls
    assert ("GetWorkingStatus", ["get status", "reserved"]) in calls


def test_init_sets_step_count_even_when_the_call_fails(peer):
    sysbus, p = peer
    configure(p, status="ret = (0, 3)")
    assert run(sysbus, "init") == [("init", -1, 24)]
    assert count(p.calls(), "GetWorkingStatus") == 3


def test_calls_without_init_have_no_connection(peer):
    sysbus, p = peer
    configure(p)
    assert run(sysbus, "enroll", "stop") == [("enroll", -1, -7), ("stop", -1, -7)]
    assert p.calls() == []


@pytest.mark.parametrize("path_len, account_len, want_ret, sent", [
    (260, 260, 0, True),
    (1, 1, 0, True),
    (261, 10, -1, False),
    (10, 261, -1, False),
])
def test_save_length_limit(peer, path_len, account_len, want_ret, sent):
    sysbus, p = peer
    configure(p)
    results = run(sysbus, "init", "save", path_len, account_len)
    assert results[1][:2] == ("save", want_ret)
    saves = [args for m, args in p.calls() if m == "SaveFingerprint"]
    if sent:
        assert saves == [["p" * path_len, "a" * account_len]]
    else:
        assert saves == []


def test_stop_call(peer):
    sysbus, p = peer
    configure(p)
    results = run(sysbus, "init", "stop")
    assert results[1] == ("stop", 0, -7)
    assert ("StopFingerprint", ["stop device", "reserved"]) in p.calls()
