#!/usr/bin/env bash
# Builds the project and runs what exists of the system here.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
./build/framework/fingerprint_version
