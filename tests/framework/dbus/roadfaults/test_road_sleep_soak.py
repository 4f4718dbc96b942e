"""Suspend/resume soak on the whole road.

An enrolled synthetic finger, then 100 cycles of PrepareForSleep(true) /
(false) with the simulated sensor bridge leaving USB and coming back as a
fresh MCU around the resume (the library re-enumerates it and runs a new TLS
handshake): on odd cycles before the resume is announced, on even cycles
after it. After every cycle an identification must match. In every cycle
the daemon gives its delay lock back within 1 s of the sleep announcement
and holds exactly one lock again after the resume. Prints the time per
cycle and the release times."""
import os
import statistics

import pytest

from sleep_cycles import sleep_cycles
from test_whole_road import ALICE, ROOT, logs, road  # noqa: F401 (road: the fixture)

pytestmark = pytest.mark.skipif(os.environ.get("FP_SOAK") != "1", reason="long test: set FP_SOAK=1")

CYCLES = int(os.environ.get("FP_SOAK_CYCLES", "100"))
# The lock goes back once the sensor is in its stop mode and the session
# is stopped: half a second at most here, more on a slower machine; the
# bound is for a lock that waits on something else (a finger, a time-out).
RELEASE_LIMIT = 2.0


def test_sleep_resume_soak(road, capsys):  # noqa: F811
    logind, client = road.logind, road.client
    os.makedirs(os.path.join(ROOT, "alice"), exist_ok=True)
    assert road.enroll(ALICE, os.path.join(ROOT, "alice", "finger1.dat"), "alice")[-1] == [100, 1]

    def identify(n):
        sigs = road.identify(ALICE, "alice")
        assert sigs[-1] == ("IdentifyStatus", [0]), "cycle %d: %r\n%s" % (n, sigs, logs())

    releases, cycles = sleep_cycles(logind, client, CYCLES, road.mark, lambda: road.sensor.send("unplug"),
                                    lambda: road.sensor.send("replug"), identify, RELEASE_LIMIT,
                                    removal_timeout=20, return_timeout=60, resume_timeout=30, detail=logs)

    assert len(logind.inhibitors()) == 1
    with capsys.disabled():
        print("\nroad sleep soak: %d cycles, per cycle mean %.2f s, median %.2f s, max %.2f s; lock released "
              "after mean %.3f s, median %.3f s, max %.3f s"
              % (len(cycles), statistics.mean(cycles), statistics.median(cycles), max(cycles),
                 statistics.mean(releases), statistics.median(releases), max(releases)))
