"""The daemon on a private system bus with the login manager mock and no
sensor: start-up and name claim, the replies of the short methods, what gets
no reply, the loop's pace, the log configuration, the worker slot and the
sender check of the login manager's signals."""
import os
import time

import dbus
import pytest

from bus import (FP_NAME, LOGIN1_IFACE, LOGIN1_PATH, Client, Daemon, LogindMock, PrivateSystemBus, log_lines,
                 pump, wait_until, write_log_config)

pytestmark = pytest.mark.skipif(os.environ.get("FP_ISOLATED") != "1",
                                reason="the daemon writes /var/log/pellart; run inside isolate.sh")

INFO2 = 4


@pytest.fixture(scope="module")
def system():
    write_log_config(INFO2)
    with PrivateSystemBus() as sysbus:
        with LogindMock(sysbus) as logind:
            with Daemon(sysbus) as daemon:
                client = Client(sysbus)
                # The delay lock is taken before the loop starts.
                wait_until(lambda: logind.inhibitors(), 10)
                yield sysbus, logind, daemon, client
                client.close()


def has_line(pid, text, since=0):
    return any(text in line for line in log_lines(pid)[since:])


def test_startup_claims_name_and_takes_the_delay_lock(system):
    sysbus, logind, daemon, client = system
    assert daemon.unique_name
    assert [i[:4] for i in logind.inhibitors()] == [("sleep", "fingerprint device", "Prepare for S3", "delay")]
    # The log is written by the daemon's own thread: wait for the lines.
    assert wait_until(lambda: has_line(daemon.pid, "daemon running! ret = 0."), 10)
    assert wait_until(lambda: has_line(daemon.pid, "Set DBus Connect!"), 10)


def test_second_daemon_exits_255_before_starting_threads(system):
    sysbus, logind, daemon, client = system
    owner = daemon.unique_name
    second = Daemon(sysbus, wait_name=False).start()
    try:
        assert second.wait(30) == 255
        assert second.sanitizer_reports() == []
        assert daemon.unique_name == owner
        second_lines = log_lines(second.pid)
        assert any("daemon running!" in line for line in second_lines)
        # Neither the start-up threads nor the signal connection.
        for text in ("Daemon init!", "fw upgrade is done!", "Set DBus Connect!"):
            assert not any(text in line for line in second_lines), text
    finally:
        second.stop()
    assert client.call("GetStatus").args == [0]


# member, arguments, reply signature, check of the values (no sensor attached)
SHORT_METHODS = [
    ("DeviceProperties", [], "ib", lambda v: v == [1, True]),
    ("SearchDevice", [], "b", lambda v: v == [False]),
    ("GetStatus", [], "i", lambda v: v == [0]),
    ("Close", [], "i", lambda v: v == [0]),
    ("Reload", [dbus.Int32(0)], "i", lambda v: v == [-1]),      # no sensor found yet
    ("Reload", [dbus.Int32(5)], "i", lambda v: v == [-1]),
    ("Reload", [dbus.Int32(-1)], "i", lambda v: v == [-1]),     # bad argument
    ("Reload", [dbus.String("0")], "i", lambda v: v == [-1]),   # not an int32
    ("Reload", [], "i", lambda v: v == [-1]),                   # no argument
    ("ClearPovImage", [], "i", lambda v: v[0] < 0),             # session open code
    ("StartSession", [], "i", lambda v: v[0] < 0),
]


@pytest.mark.parametrize("member, args, signature, check", SHORT_METHODS,
                         ids=["%s-%d" % (m[0], i) for i, m in enumerate(SHORT_METHODS)])
def test_short_method_replies(system, member, args, signature, check):
    client = system[3]
    reply = client.call(member, *args, timeout=20)
    assert reply.signature == signature
    assert check(reply.args), reply.args


def test_method_on_another_object_path_is_served(system):
    client = system[3]
    reply = client.call("DeviceProperties", path="/some/other/path")
    assert (reply.signature, reply.args) == ("ib", [1, True])


@pytest.mark.parametrize("member, interface", [
    ("NoSuchMethod", "com.corvane.Fingerprint"),
    ("GetStatus", "com.corvane.Other"),
    ("EnrollStatus", "com.corvane.Fingerprint"),
])
def test_unknown_calls_get_no_reply(system, member, interface):
    client = system[3]
    with pytest.raises(dbus.exceptions.DBusException) as err:
        client.call(member, interface=interface, timeout=1.5)
    assert err.value.get_dbus_name() == "org.freedesktop.DBus.Error.NoReply"
    assert client.call("GetStatus").args == [0]


def test_burst_is_served_without_idle_pauses(system):
    client = system[3]
    pump(0.5)  # let the loop fall idle
    boxes = [client.call_async("DeviceProperties") for _ in range(25)]
    assert wait_until(lambda: all(boxes), 20)
    times = sorted(box[0].received for box in boxes)
    gaps = [b - a for a, b in zip(times, times[1:])]
    # A loop that paused between queued messages would show 24 gaps of at
    # least 200 ms; allow a stray scheduling delay on a loaded machine.
    assert sum(1 for g in gaps if g >= 0.19) <= 1, gaps
    assert times[-1] - times[0] < 2.0, gaps


def test_large_message_is_read_in_one_go(system):
    """A turn of the loop reads everything the bus has ready: a 1 MiB argument
    is taken in at once, not 4 KiB per 200 ms pause (about a minute)."""
    client = system[3]
    started = time.monotonic()
    reply = client.call("Reload", dbus.String("x" * (1 << 20)), timeout=15)
    assert reply.args == [-1]   # not an int32
    assert time.monotonic() - started < 5
    assert client.call("GetStatus", timeout=5).args == [0]


def test_sleep_is_acted_on_at_once_behind_queued_calls(system):
    """The login manager waits for its delay lock only a few seconds: with
    100 calls queued the announcement is acted on, and the lock released,
    within a second."""
    sysbus, logind, daemon, client = system
    assert wait_until(lambda: len(logind.inhibitors()) == 1, 10)
    first_signal = len(client.signals)
    boxes = [client.call_async("SearchDevice", timeout=120) for _ in range(100)]
    pump(0.05)
    try:
        announced = time.monotonic()
        logind.emit_prepare_for_sleep(True)
        released = wait_until(lambda: logind.inhibitors() == [], 10, step=0.01)
        latency = time.monotonic() - announced
        assert released
        print("sleep acted on %.3f s after the announcement, 100 calls queued" % latency)
        assert latency < 1.0, latency
        assert wait_until(lambda: all(boxes), 120)
        assert all(box[0].args == [False] for box in boxes)
    finally:
        logind.emit_prepare_for_sleep(False)
        assert client.wait_signal("IdentifyStatus", 20, lambda a: a == [110], start=first_signal)
        assert wait_until(lambda: len(logind.inhibitors()) == 1, 10)


def test_log_configuration_is_read_for_every_message(system):
    sysbus, logind, daemon, client = system
    try:
        # "Getstatus start!" is written before the call is served, so it is in
        # the file by the time the reply arrives.
        write_log_config(1)
        start = len(log_lines(daemon.pid))
        client.call("GetStatus")
        assert not has_line(daemon.pid, "Getstatus start!", start)
        write_log_config(3)
        client.call("GetStatus")
        assert has_line(daemon.pid, "Getstatus start!", start)
    finally:
        write_log_config(INFO2)


def _fake_login1_signal(sysbus, member, value, destination):
    conn = sysbus.connect()
    try:
        msg = dbus.lowlevel.SignalMessage(LOGIN1_PATH, LOGIN1_IFACE, member)
        if destination:
            msg.set_destination(destination)
        msg.append(dbus.Boolean(value))
        conn.send_message(msg)
        conn.flush()
        time.sleep(0.1)
    finally:
        conn.close()


def test_sleep_signals_from_another_sender_are_ignored(system):
    sysbus, logind, daemon, client = system
    assert logind.inhibitors()
    start = len(log_lines(daemon.pid))
    for member in ("PrepareForSleep", "PrepareForShutdown"):
        _fake_login1_signal(sysbus, member, True, daemon.unique_name)   # unicast to the daemon
        _fake_login1_signal(sysbus, member, True, None)                 # broadcast
    assert client.call("GetStatus").args == [0]  # the fakes were handled before this
    pump(0.5)
    assert not has_line(daemon.pid, "get sleep signal!", start)
    assert not has_line(daemon.pid, "get shoutdown signal!", start)
    assert len(logind.inhibitors()) == 1


def test_sleep_and_resume_from_the_login_manager(system):
    sysbus, logind, daemon, client = system
    start = len(log_lines(daemon.pid))
    first_signal = len(client.signals)
    logind.emit_prepare_for_sleep(True)
    assert wait_until(lambda: has_line(daemon.pid, "get sleep signal!", start), 10)
    # Going down: the daemon releases its lock so the manager may proceed.
    assert wait_until(lambda: logind.inhibitors() == [], 20)
    assert client.call("ClearPovImage").args == [0]  # skipped while asleep
    logind.emit_prepare_for_sleep(False)
    assert client.wait_signal("IdentifyStatus", 20, lambda a: a == [110], start=first_signal)
    assert wait_until(lambda: len(logind.inhibitors()) == 1, 10)


def test_login_manager_that_starts_after_the_daemon_is_followed():
    write_log_config(INFO2)
    with PrivateSystemBus() as sysbus:
        with Daemon(sysbus) as daemon:
            client = Client(sysbus)
            assert client.call("GetStatus").args == [0]   # running without a lock
            with LogindMock(sysbus) as logind:
                start = len(log_lines(daemon.pid))
                logind.emit_prepare_for_shutdown(True)
                assert wait_until(lambda: has_line(daemon.pid, "get shoutdown signal!", start), 10)
            client.close()


def test_daemon_ends_when_the_bus_goes_away():
    write_log_config(INFO2)
    with PrivateSystemBus() as sysbus:
        with LogindMock(sysbus):
            daemon = Daemon(sysbus).start()
            try:
                sysbus.proc.kill()
                sysbus.proc.wait(10)
                # Not left idling on a dead connection: it ends with an error
                # status so that the service manager can start it again.
                assert daemon.wait(15) != 0
            finally:
                daemon.stop()
