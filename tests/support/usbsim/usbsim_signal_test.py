"""usbsim ended by a signal (a test runner's or service manager's SIGTERM):
the command it runs is ended too and its testbed folder is removed."""
import os
import signal
import subprocess
import sys
import tempfile
import time

usbsim = sys.argv[1]
failures = []
for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    with tempfile.TemporaryDirectory(prefix="usbsim-signal.") as scratch:
        seen = os.path.join(scratch, "testbed")
        # The command notes its testbed folder, then waits to be ended.
        proc = subprocess.Popen([usbsim, "--", "/bin/sh", "-c", 'echo "$UMOCKDEV_DIR" > %s; exec sleep 60' % seen],
                                stdin=subprocess.DEVNULL)
        end = time.monotonic() + 15
        while not (os.path.exists(seen) and open(seen).read().strip()) and time.monotonic() < end:
            time.sleep(0.05)
        testbed = open(seen).read().strip() if os.path.exists(seen) else ""
        proc.send_signal(sig)
        try:
            status = proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            failures.append("%s: usbsim did not end" % sig.name)
            continue
        if not testbed:
            failures.append("%s: the command never ran" % sig.name)
        elif os.path.exists(testbed):
            failures.append("%s: testbed folder %s left behind" % (sig.name, testbed))
        if status != 128 + sig:
            failures.append("%s: exit status %d, not the command's %d" % (sig.name, status, 128 + sig))
for failure in failures:
    print(failure)
print("%d passed, %d failed" % (3 - len(set(f.split(":")[0] for f in failures)), len(set(f.split(":")[0] for f in failures))))
sys.exit(1 if failures else 0)
