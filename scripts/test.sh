#!/usr/bin/env bash
# Installs the system packages, builds the project twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer), builds the concurrency tests
# once more with ThreadSanitizer, and runs the test suites with CTest.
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

status=0
run_build build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

run_build build-asan -DFP_SANITIZE=ON
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1

# ThreadSanitizer slows every thread several times over, most of all while
# a process starts; with many such tests side by side the simulated sensor
# can miss the reply and handshake windows the product gives a real one
# (200 ms for an ack), so this run keeps most cores free.
tsan_jobs=$(( jobs >= 10 ? jobs / 5 : 2 ))
run_build build-tsan -DFP_TSAN=ON
(cd build-tsan && ctest --output-on-failure -j "$tsan_jobs" --timeout 900 -L concurrency) || status=1

if [ "$status" -ne 0 ]; then
  echo "Some tests failed." >&2
fi
exit "$status"
