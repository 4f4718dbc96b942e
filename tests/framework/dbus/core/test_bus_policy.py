"""The installed system-bus policy: root may own "com.corvane.Fingerprint"
and call it, any other user may do neither. Runs a dbus-daemon whose base
rules are those of a system bus (deny by default) with the policy included."""
import os
import shutil
import subprocess
import sys
import tempfile

import dbus
import pytest

from bus import FP_IFACE, FP_NAME, FP_PATH, Peer, stop_process, wait_until

POLICY = os.path.join(os.environ.get("FP_SOURCE_DIR", "."), "packaging", "dbus", "com.corvane.Fingerprint.conf")
NOBODY = 65534

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="needs root to act as another user")

BASE = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>{policy}</include>
</busconfig>
"""

CLIENT = """
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
what = sys.argv[2]
try:
    if what == "own":
        print(int(bus.request_name("%s", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)))
    else:
        print([int(v) for v in bus.call_blocking("%s", "%s", "%s", "DeviceProperties", "", [], timeout=5)])
except dbus.exceptions.DBusException as e:
    print(e.get_dbus_name())
""" % (FP_NAME, FP_NAME, FP_PATH, FP_IFACE)


class PolicyBus:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fp-policy.")
        os.chmod(self.dir, 0o755)
        self.socket = os.path.join(self.dir, "bus")
        self.address = "unix:path=" + self.socket
        config = os.path.join(self.dir, "system.conf")
        with open(config, "w") as f:
            f.write(BASE.format(socket=self.socket, policy=POLICY))
        self.proc = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config])
        assert wait_until(lambda: os.path.exists(self.socket), 10)

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)

    def connect(self):
        return dbus.bus.BusConnection(self.address)

    def client(self, what, uid):
        cmd = [sys.executable, "-c", CLIENT, self.address, what]
        if uid != 0:
            cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + cmd
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, PYTHONPATH=""))
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def policy_bus():
    b = PolicyBus()
    yield b
    b.stop()


def test_only_root_may_own_the_name(policy_bus):
    assert policy_bus.client("own", NOBODY) == "org.freedesktop.DBus.Error.AccessDenied"
    assert policy_bus.client("own", 0) == str(dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER)


def test_only_root_may_call_the_service(policy_bus):
    with Peer(policy_bus) as peer:
        peer.add_method("DeviceProperties", "", "ib", "ret = (1, True)")
        assert policy_bus.client("call", NOBODY) == "org.freedesktop.DBus.Error.AccessDenied"
        assert policy_bus.client("call", 0) == "[1, 1]"
