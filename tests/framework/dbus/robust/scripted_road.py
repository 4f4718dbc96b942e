"""The daemon's road with the scripted sensor library: a private system bus,
the login manager mock, the real daemon and a test client, inside the
isolation runner whose parent (session_usb_runner) holds the USB testbed
with one sensor bridge. Shared by the bad-input, fault and soak tests."""
import contextlib
import os
import signal

from bus import Client, Daemon, LogindMock, PrivateSystemBus, wait_until, write_log_config
from test_session_bus import FakeSensor

ROOT = "/var/lib/dde-daemon/fingerprint/corvane"
GOOD_PATH = ROOT + "/alice/finger1.dat"


class Road:
    def __init__(self, sysbus, logind, fake, daemon, client):
        self.bus, self.logind, self.fake, self.daemon, self.client = sysbus, logind, fake, daemon, client

    def __iter__(self):
        return iter((self.bus, self.logind, self.fake, self.daemon, self.client))


@contextlib.contextmanager
def scripted_road(log_level=4, includes=()):
    """Yields a Road once the daemon has announced the sensor and holds its
    delay lock. includes: bus configuration files added to the test policy
    (such as the installed policy of the service)."""
    write_log_config(log_level)
    os.makedirs("/var/uos", exist_ok=True)
    with open("/var/uos/os-license", "w") as f:
        f.write("test\n")
    fake = FakeSensor()
    try:
        with PrivateSystemBus(includes=includes) as sysbus, LogindMock(sysbus) as logind:
            client = Client(sysbus)
            try:
                with Daemon(sysbus) as daemon:
                    assert client.wait_signal("DeviceStatus", 10, lambda a: a == [True]), "no start-up announcement"
                    assert wait_until(lambda: len(logind.inhibitors()) == 1, 10), "no delay lock"
                    yield Road(sysbus, logind, fake, daemon, client)
            finally:
                client.close()
    finally:
        fake.remove()


def usb(sig):
    """SIGUSR1 unplugs the bridge, SIGUSR2 plugs it in again: the runner
    that owns the testbed is this test's parent process."""
    os.kill(os.getppid(), sig)


def unplug():
    usb(signal.SIGUSR1)


def replug():
    usb(signal.SIGUSR2)
