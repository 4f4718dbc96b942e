"""Suspend/resume soak.

An enrolled finger, then 100 cycles of PrepareForSleep(true) / (false) with
the sensor bridge leaving USB and coming back around the resume (as a reader
re-enumerates when the machine wakes: on odd cycles before the resume is
announced, on even cycles after it), and an identification after every cycle
that must match. In every cycle the daemon must give its delay lock back
within 1 s of the sleep announcement and hold exactly one lock again after
the resume. Prints the time per cycle and the release times.

The sensor library is the scripted one: this drives the daemon's sleep,
resume and hot-plug steps; the library's own resume (USB re-enumeration, new
TLS handshake) is not in this run."""
import os
import statistics

import dbus
import pytest

from scripted_road import GOOD_PATH, replug, scripted_road, unplug
from sleep_cycles import sleep_cycles

pytestmark = [
    pytest.mark.skipif(os.environ.get("FP_ISOLATED") != "1",
                       reason="the daemon writes fixed paths; run inside isolate.sh"),
    pytest.mark.skipif(os.environ.get("FP_SOAK") != "1", reason="long test: set FP_SOAK=1"),
]

CYCLES = int(os.environ.get("FP_SOAK_CYCLES", "100"))
RELEASE_LIMIT = 1.0


def test_sleep_resume_soak(capsys):
    with scripted_road(log_level=2) as road:
        logind, fake, client = road.logind, road.fake, road.client
        fake.script(["identify result=0", "enroll result=3 progress=50", "enroll result=1 progress=100"])
        assert client.call("Enroll", dbus.String(GOOD_PATH), dbus.String("alice"), timeout=30).args == [0]
        assert client.wait_signal("EnrollStatus", 5, lambda a: a == [100, 1])

        def identify(n):
            fake.script(["identify result=2 index=0"])
            mark = len(client.signals)
            reply = client.call("Identify", dbus.String("alice"), timeout=30)
            assert reply.args == [0], "cycle %d: identify answered %r" % (n, reply.args)
            assert client.wait_signal("IdentifyStatus", 5, lambda a: a == [0], start=mark), \
                "cycle %d: no match: %r" % (n, client.signals[mark:])

        releases, cycles = sleep_cycles(logind, client, CYCLES, lambda: len(client.signals), unplug, replug, identify,
                                        RELEASE_LIMIT, removal_timeout=10, return_timeout=10, resume_timeout=10)

        assert len(logind.inhibitors()) == 1
        assert [c for c in fake.calls() if c.startswith("overlap")] == []
        with capsys.disabled():
            print("\nsleep soak: %d cycles, per cycle mean %.3f s, max %.3f s; lock released after "
                  "mean %.3f s, median %.3f s, max %.3f s"
                  % (len(cycles), statistics.mean(cycles), max(cycles), statistics.mean(releases),
                     statistics.median(releases), max(releases)))
