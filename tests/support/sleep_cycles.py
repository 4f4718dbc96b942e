"""The sleep cycle the soak tests repeat: sleep, the delay lock released in
time, the bridge unplugged and replugged (before resume in odd cycles, after
it in even ones), the resume seen, the lock taken again, an identification."""
import time

from bus import wait_until


def sleep_cycles(logind, client, count, mark, unplug, replug, identify, release_limit,
                 removal_timeout, return_timeout, resume_timeout, detail=lambda: ""):
    """Runs `count` cycles; identify(n) runs and checks cycle n's
    identification, detail() adds to a failure message. Returns the lock
    release times and the cycle times, in seconds."""
    releases, cycles = [], []
    for n in range(count):
        began = time.monotonic()
        start = mark()
        logind.emit_prepare_for_sleep(True)
        assert wait_until(lambda: logind.inhibitors() == [], 10, step=0.005), "cycle %d: lock kept" % n
        releases.append(time.monotonic() - began)
        assert releases[-1] < release_limit, "cycle %d: lock released after %.3f s" % (n, releases[-1])
        unplug()
        assert client.wait_signal("DeviceStatus", removal_timeout, lambda a: a == [False], start=start), \
            "cycle %d: removal not seen\n%s" % (n, detail())
        if n % 2:
            replug()
            assert client.wait_signal("DeviceStatus", return_timeout, lambda a: a == [True], start=start), \
                "cycle %d: the sensor did not come back\n%s" % (n, detail())
        logind.emit_prepare_for_sleep(False)
        if not n % 2:
            replug()
            assert client.wait_signal("DeviceStatus", return_timeout, lambda a: a == [True], start=start), \
                "cycle %d: the sensor did not come back\n%s" % (n, detail())
        assert client.wait_signal("IdentifyStatus", resume_timeout, lambda a: a == [110], start=start), \
            "cycle %d: no resume" % n
        assert wait_until(lambda: len(logind.inhibitors()) == 1, 10), "cycle %d: no lock" % n
        identify(n)
        cycles.append(time.monotonic() - began)
        del client.signals[:]
    return releases, cycles
