"""The daemon started without a sensor (session_usb_runner --absent): the
start-up announcement, then the sensor's arrival."""
import os
import signal

import pytest

from bus import Client, Daemon, LogindMock, PrivateSystemBus, wait_until, write_log_config
from test_session_bus import FakeSensor

pytestmark = pytest.mark.skipif(os.environ.get("FP_ISOLATED") != "1",
                                reason="the daemon writes fixed paths; run inside isolate.sh")


def test_startup_without_sensor_then_arrival():
    write_log_config(4)
    os.makedirs("/var/uos", exist_ok=True)
    with open("/var/uos/os-license", "w") as f:
        f.write("test\n")
    fake = FakeSensor()
    with PrivateSystemBus() as sysbus:
        with LogindMock(sysbus):
            client = Client(sysbus)
            with Daemon(sysbus):
                assert wait_until(lambda: len(client.signals) >= 2, 15)
                assert [(m, a) for m, a, _ in client.signals] == [("DeviceStatus", [True]),
                                                                   ("DeviceStatus", [False])]
                assert fake.count("FpStartSession") == 0
                os.kill(os.getppid(), signal.SIGUSR2)
                assert client.wait_signal("DeviceStatus", 15, lambda a: a == [True], start=2)
                assert fake.wait("FpStartSession")
            client.close()
    fake.remove()
