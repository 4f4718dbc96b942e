#!/usr/bin/env bash
# Installs the system packages, builds the project twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer), builds the concurrency tests
# once more with ThreadSanitizer, and runs the test suites with CTest; then
# builds the fuzz targets with clang and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

run_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

# Everything the test runs start carries this mark in its environment, so
# that a process they leave behind can be found; /tmp is listed before the
# first run so that a folder or file they leave behind can be found too.
run_mark="fp-test-run-$$-$(date +%s)"
tmp_before=$(mktemp)
ls -A /tmp | sort > "$tmp_before"
marked() { env FP_TEST_RUN="$run_mark" "$@"; }

status=0
run_build build
(cd build && marked ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
(cd build && marked env FP_SOAK=1 ctest -V -L soak --timeout 1800) || status=1  # the long soak, once (prints its times)

run_build build-asan -DFP_SANITIZE=ON
(cd build-asan && marked ctest --output-on-failure -j "$jobs" --timeout 900) || status=1

# ThreadSanitizer slows every thread several times over, most of all while
# a process starts; with many such tests side by side the simulated sensor
# can miss the reply and handshake windows the product gives a real one
# (200 ms for an ack), so this run keeps most cores free.
tsan_jobs=$(( jobs >= 10 ? jobs / 5 : 2 ))
run_build build-tsan -DFP_TSAN=ON
(cd build-tsan && marked ctest --output-on-failure -j "$tsan_jobs" --timeout 900 -L concurrency) || status=1

# The run command: the daemon on a private bus with the simulated sensor.
marked bash scripts/run_daemon_demo.sh build >/dev/null || { echo "The run command failed." >&2; status=1; }

# The fuzz targets (a clang build of their own), each for 30 s on its corpus,
# half the cores' worth side by side.
marked env FP_FUZZ_JOBS=$(( jobs > 3 ? jobs / 2 : 2 )) bash scripts/fuzz.sh 30 || { echo "A fuzz target failed." >&2; status=1; }

# Nothing of the runs may remain: no process (a private bus, a simulator,
# a daemon) and nothing in /tmp (bus, testbed and scratch folders).
sleep 2
left_procs=$(grep -lsxz "FP_TEST_RUN=$run_mark" /proc/[0-9]*/environ | sed 's|/proc/\([0-9]*\)/environ|\1|' || true)
left_tmp=$(ls -A /tmp | sort | comm -13 "$tmp_before" - | grep -vx "$(basename "$tmp_before")" || true)
rm -f "$tmp_before"
if [ -n "$left_procs" ]; then
  echo "Processes left behind by the test runs:" >&2
  for pid in $left_procs; do ps -o pid=,args= -p "$pid" >&2 || true; done
  status=1
fi
if [ -n "$left_tmp" ]; then
  echo "Left behind in /tmp by the test runs:" >&2
  echo "$left_tmp" | sed 's|^|  /tmp/|' >&2
  status=1
fi
echo "leftovers: $(echo -n "$left_procs" | grep -c . || true) processes, $(echo -n "$left_tmp" | grep -c . || true) /tmp entries"

if [ "$status" -ne 0 ]; then
  echo "Some tests failed." >&2
fi
exit "$status"
