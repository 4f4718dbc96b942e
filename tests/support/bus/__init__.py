"""Private system bus for bus-level tests of the fingerprint daemon.

Usage (pytest, run inside the isolation runner so the daemon's fixed paths
are throw-away)::

    from bus import PrivateSystemBus, LogindMock, Daemon, Client

    with PrivateSystemBus() as sysbus:         # dbus-daemon on a temp socket,
        with LogindMock(sysbus) as logind:     # sets DBUS_SYSTEM_BUS_ADDRESS
            with Daemon(sysbus) as daemon:     # fingerprint_daemon, waits for its name
                client = Client(sysbus)
                reply = client.call("DeviceProperties")
                assert reply.signature == "ib" and reply.args == [1, True]
                client.wait_signal("DeviceStatus", timeout=5)
                logind.emit_prepare_for_sleep(True)
                assert logind.inhibitors() == []  # the daemon closed its lock

The bus's test configuration lets any local user own the names the system
uses ("com.corvane.Fingerprint", "org.freedesktop.login1" and the client-call
names) and call anything on it. ``Peer`` puts a python-dbusmock object on the
bus under a given name for tests that need the other side of a call.
Nothing here needs root; the daemon needs ``FP_ISOLATED=1`` only because it
writes "/var/log/pellart".
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

FP_NAME = "com.corvane.Fingerprint"
FP_PATH = "/com/corvane/Fingerprint"
FP_IFACE = "com.corvane.Fingerprint"
LOGIN1_NAME = "org.freedesktop.login1"
LOGIN1_PATH = "/org/freedesktop/login1"
LOGIN1_IFACE = "org.freedesktop.login1.Manager"
MOCK_IFACE = "org.freedesktop.DBus.Mock"

OWNABLE_NAMES = (FP_NAME, LOGIN1_NAME, "com.corvane.status", "com.corvane.enroll")

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
{policy}
  </policy>
{includes}
</busconfig>
"""

_TEST_POLICY = """    <allow user="*"/>
{owns}
    <allow send_destination="*"/>
    <allow send_type="signal"/>
    <allow receive_sender="*"/>"""

# The service's installed bus policy, and a user it must keep out.
POLICY = os.path.join(os.environ.get("FP_SOURCE_DIR", "."), "packaging", "dbus", "com.corvane.Fingerprint.conf")
NOBODY = 65534

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)


def build_dir():
    """The CMake build folder the tests were configured in."""
    return os.environ.get("FP_BINARY_DIR", os.getcwd())


def run_as(uid, script, *args, timeout=30):
    """Runs python code as another user (uid 0: as root) with only that
    user's own groups, outside the test's preload and module path; returns
    the finished process."""
    cmd = [sys.executable, "-c", script] + list(args)
    if uid != 0:
        cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + cmd
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)


def wait_until(predicate, timeout, step=0.02):
    """Polls predicate (also turning the GLib loop) until true or timeout."""
    end = time.monotonic() + timeout
    while True:
        pump(0)
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return value
        time.sleep(step)


def pump(seconds=0.0):
    """Runs the default GLib main context for about `seconds`."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while ctx.pending():
            ctx.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(0.005)


def stop_process(proc, sig=signal.SIGTERM, timeout=5):
    """Ends a child process: sig, then SIGKILL after timeout seconds."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class PrivateSystemBus:
    """A dbus-daemon of type system on a socket in a temporary folder."""

    def __init__(self, extra_names=(), policy=None, includes=()):
        """policy replaces the default policy's rules (the test policy lets
        anyone own the system's names and call anything); includes are
        configuration files added after it, such as the installed policy."""
        self.dir = tempfile.mkdtemp(prefix="fp-bus.")
        os.chmod(self.dir, 0o755)  # reachable by a client acting as another user
        self.socket = os.path.join(self.dir, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        if policy is None:
            owns = "\n".join('    <allow own="%s"/>' % n for n in tuple(OWNABLE_NAMES) + tuple(extra_names))
            policy = _TEST_POLICY.format(owns=owns)
        self.config = os.path.join(self.dir, "system.conf")
        with open(self.config, "w") as f:
            f.write(_CONFIG.format(socket=self.socket, policy=policy,
                                   includes="\n".join("  <include>%s</include>" % i for i in includes)))
        self.proc = None
        self._saved_env = None

    def start(self):
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + self.config],
            stdin=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(self.socket), 10):
            raise RuntimeError("dbus-daemon did not create its socket")
        self._saved_env = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        return self

    def env(self, **extra):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        env.update(extra)
        return env

    def connect(self):
        """A new private connection to this bus."""
        return dbus.bus.BusConnection(self.address)

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None
        if self._saved_env is None:
            os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self._saved_env
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _name_owner(conn, name):
    try:
        return str(conn.get_name_owner(name))
    except dbus.exceptions.DBusException:
        return None


class _MockProcess:
    """A python-dbusmock server process on the private bus."""

    def __init__(self, bus, name, argv):
        self.bus = bus
        self.name = name
        self.argv = argv
        self.proc = None
        self.conn = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock"] + self.argv,
                                     env=self.bus.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL)
        self.conn = self.bus.connect()
        if not wait_until(lambda: _name_owner(self.conn, self.name), 15):
            self.stop()
            raise RuntimeError("mock for %s did not start" % self.name)
        return self

    @property
    def unique_name(self):
        return _name_owner(self.conn, self.name)

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class LogindMock(_MockProcess):
    """The login manager: python-dbusmock's logind template.

    Inhibit returns the write end of a pipe; the mock drops the inhibitor from
    ListInhibitors when that end is closed, so ``inhibitors()`` shows whether
    the daemon still holds its lock."""

    def __init__(self, bus):
        super().__init__(bus, LOGIN1_NAME, ["--system", "--template", "logind"])

    def _obj(self):
        return self.conn.get_object(LOGIN1_NAME, LOGIN1_PATH)

    def inhibitors(self):
        return [tuple(str(x) if isinstance(x, dbus.String) else int(x) for x in i)
                for i in self._obj().ListInhibitors(dbus_interface=LOGIN1_IFACE)]

    def _emit(self, member, value):
        self._obj().EmitSignal(LOGIN1_IFACE, member, "b", [dbus.Boolean(value)],
                               dbus_interface=MOCK_IFACE)

    def emit_prepare_for_sleep(self, going_down):
        self._emit("PrepareForSleep", going_down)

    def emit_prepare_for_shutdown(self, going_down):
        self._emit("PrepareForShutdown", going_down)


class Peer(_MockProcess):
    """A python-dbusmock object under `name` at `path` with `interface`.

    Add methods with ``add_method(member, in_sig, out_sig, code)`` (the code
    sets ``ret``) and read the calls made with ``calls()``."""

    def __init__(self, bus, name=FP_NAME, path=FP_PATH, interface=FP_IFACE):
        super().__init__(bus, name, ["--system", name, path, interface])
        self.path = path
        self.interface = interface

    def _mock(self):
        return dbus.Interface(self.conn.get_object(self.name, self.path), MOCK_IFACE)

    def add_method(self, member, in_sig, out_sig, code):
        self._mock().AddMethod(self.interface, member, in_sig, out_sig, code)

    def calls(self):
        return [(str(c[1]), [_plain(a) for a in c[2]]) for c in self._mock().GetCalls()]

    def clear_calls(self):
        self._mock().ClearCalls()


def _plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.Int64, dbus.UInt32, dbus.Int16, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    return value


class Reply:
    """The method return of one call: its signature and plain values."""

    def __init__(self, message):
        self.message = message
        self.signature = str(message.get_signature() or "")
        self.args = [_plain(a) for a in message.get_args_list()]
        self.received = time.monotonic()

    def __repr__(self):
        return "Reply(%r, %r)" % (self.signature, self.args)


def _daemon_asan_options():
    """The daemon and the framework library both define the bus functions and
    exported globals on purpose (the daemon's copies are the ones in force);
    the address sanitizer's one-definition check must not stop it for that."""
    options = os.environ.get("ASAN_OPTIONS", "")
    if "detect_odr_violation" not in options:
        options = (options + ":" if options else "") + "detect_odr_violation=0"
    return options


class Daemon:
    """fingerprint_daemon from the build folder, on the private bus."""

    def __init__(self, bus, binary=None, wait_name=True, wrapper=()):
        """wrapper: a command line the daemon runs under (for example the USB
        simulator, "usbsim --"); pid is then the wrapper's."""
        self.bus = bus
        self.binary = binary or os.path.join(build_dir(), "framework", "fingerprint_daemon")
        self.wrapper = list(wrapper)
        self.wait_name = wait_name
        self.proc = None
        self.conn = None

    def start(self):
        self.stderr_path = os.path.join(self.bus.dir, "daemon-%d.stderr" % len(os.listdir(self.bus.dir)))
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.wrapper + [self.binary], env=self.bus.env(ASAN_OPTIONS=_daemon_asan_options()),
                                         stdin=subprocess.DEVNULL, stderr=err)
        self.conn = self.bus.connect()
        if self.wait_name:
            owner = wait_until(lambda: self.proc.poll() is not None or self.unique_name, 15)
            if self.proc.poll() is not None or not owner:
                raise RuntimeError("daemon did not claim its name (status %r)" % self.proc.poll())
        return self

    @property
    def unique_name(self):
        return _name_owner(self.conn, FP_NAME)

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def sanitizer_reports(self):
        """Sanitizer findings the daemon wrote to its standard error (a
        daemon stopped by a signal never reaches the sanitizers' exit check,
        so the runner looks for their reports itself)."""
        try:
            with open(self.stderr_path, errors="replace") as f:
                text = f.read()
        except (AttributeError, FileNotFoundError):
            return []
        marks = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                 "runtime error:")
        return [line for line in text.splitlines() if any(m in line for m in marks)]

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc, timeout=10)
            self.proc = None
        if self.conn is not None:
            self.conn.close()
            self.conn = None
        if getattr(self, "stderr_path", None) and os.path.exists(self.stderr_path):
            with open(self.stderr_path, errors="replace") as f:
                sys.stderr.write(f.read())

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, *exc):
        reports = self.sanitizer_reports()
        self.stop()
        if exc_type is None and reports:
            raise AssertionError("daemon sanitizer reports:\n" + "\n".join(reports))


class Client:
    """A test client: raw method calls and a signal collector."""

    def __init__(self, bus, destination=FP_NAME):
        self.conn = bus.connect()
        self.destination = destination
        self.signals = []
        self.conn.add_match_string("type='signal',interface='%s'" % FP_IFACE)
        self.conn.add_message_filter(self._filter)

    def _filter(self, conn, message):
        if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_SIGNAL and message.get_interface() == FP_IFACE:
            self.signals.append((str(message.get_member()), [_plain(a) for a in message.get_args_list()],
                                 time.monotonic()))
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    def message(self, member, *args, path=FP_PATH, interface=FP_IFACE):
        """Builds a method call; args are dbus-typed values (dbus.Int32(...))."""
        msg = dbus.lowlevel.MethodCallMessage(self.destination, path, interface, member)
        if args:
            sig = "".join(a.dbus_signature if hasattr(a, "dbus_signature") else _sig_of(a) for a in args)
            msg.append(*args, signature=sig)
        return msg

    def call(self, member, *args, timeout=10.0, path=FP_PATH, interface=FP_IFACE):
        """Blocking call; returns a Reply, or raises dbus.exceptions.DBusException."""
        reply = self.conn.send_message_with_reply_and_block(
            self.message(member, *args, path=path, interface=interface), timeout)
        return Reply(reply)

    def call_async(self, member, *args, timeout=10.0, path=FP_PATH, interface=FP_IFACE):
        """Sends the call; returns a list that gets the Reply (or the error
        message) when it arrives while the GLib loop turns (see pump)."""
        box = []

        def done(message):
            if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_RETURN:
                box.append(Reply(message))
            else:
                box.append(message)

        self.conn.send_message_with_reply(self.message(member, *args, path=path, interface=interface),
                                          done, timeout, require_main_loop=True)
        return box

    def send(self, message):
        self.conn.send_message(message)
        self.conn.flush()

    def wait_signal(self, member, timeout=10.0, predicate=lambda args: True, start=0):
        """The first collected signal `member` at index >= start whose args
        satisfy predicate, waiting up to timeout; None if none came."""
        def find():
            for i in range(start, len(self.signals)):
                m, args, _ = self.signals[i]
                if m == member and predicate(args):
                    return self.signals[i]
            return None
        return wait_until(find, timeout)

    def close(self):
        self.conn.close()


def _sig_of(value):
    # dbus.Boolean is an int subclass: test it before int.
    if isinstance(value, (bool, dbus.Boolean)):
        return "b"
    if isinstance(value, int):
        return "i"
    if isinstance(value, str):
        return "s"
    raise TypeError("give a dbus-typed value for %r" % (value,))


LOG_FILE = "/var/log/pellart/cvn_log.txt"
LOG_CONFIG = "/var/log/pellart/wq_fp_config.ini"


def write_log_config(level, status="ON", size=10):
    """Writes the service log configuration (only inside the isolation runner)."""
    assert os.environ.get("FP_ISOLATED") == "1"
    os.makedirs(os.path.dirname(LOG_CONFIG), exist_ok=True)
    with open(LOG_CONFIG, "w") as f:
        f.write("LogStatus=%s\nLogLevel=%d\nLogSize=%d\n" % (status, level, size))


def log_lines(pid=None):
    """Lines of the service log, optionally only those of one process."""
    try:
        with open(LOG_FILE, errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    if pid is not None:
        tag = "[PID=%d]" % pid
        lines = [line for line in lines if line.startswith(tag)]
    return lines
