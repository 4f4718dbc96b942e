"""The installed system-bus policy: root may own "com.corvane.Fingerprint"
and call it, any other user may do neither. Runs a dbus-daemon whose base
rules are those of a system bus (deny by default) with the policy included."""
import os
import shutil

import dbus
import pytest

from bus import FP_IFACE, FP_NAME, FP_PATH, NOBODY, POLICY, Peer, PrivateSystemBus, run_as

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="needs root to act as another user")

# The rules of a system bus: deny by default.
SYSTEM_RULES = """    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>"""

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


def client(sysbus, what, uid):
    done = run_as(uid, CLIENT, sysbus.address, what)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.fixture
def policy_bus():
    with PrivateSystemBus(policy=SYSTEM_RULES, includes=[POLICY]) as sysbus:
        yield sysbus


def test_only_root_may_own_the_name(policy_bus):
    assert client(policy_bus, "own", NOBODY) == "org.freedesktop.DBus.Error.AccessDenied"
    assert client(policy_bus, "own", 0) == str(dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER)


def test_only_root_may_call_the_service(policy_bus):
    with Peer(policy_bus) as peer:
        peer.add_method("DeviceProperties", "", "ib", "ret = (1, True)")
        assert client(policy_bus, "call", NOBODY) == "org.freedesktop.DBus.Error.AccessDenied"
        assert client(policy_bus, "call", 0) == "[1, 1]"
