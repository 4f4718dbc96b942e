#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, a clang build of their own in
# build-fuzz) and runs each on its corpus for a bounded time:
#
#   scripts/fuzz.sh [seconds-per-target]     (default 30)
#
# FP_FUZZ_JOBS targets run side by side (default 2). A crash, leak, time-out
# or sanitizer report of any target fails the script; the input is kept in
# build-fuzz/tests/fuzz/<target>/<target>-work/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
jobs=${FP_FUZZ_JOBS:-2}
build_jobs=$(nproc)
if [ "$build_jobs" -gt 6 ] && [ -z "${CI:-}" ]; then build_jobs=6; fi

cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DFP_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$root/build-fuzz" -j "$build_jobs"

cd "$root/build-fuzz"
FP_FUZZ_SECONDS="$seconds" nice ctest -L fuzz --output-on-failure -j "$jobs" --timeout $((seconds + 300))
