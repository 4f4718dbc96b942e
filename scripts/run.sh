#!/usr/bin/env bash
# Builds the project and runs the system here: a private system bus, the
# login manager mock and fingerprint_daemon inside a private mount namespace;
# shows the daemon's signals and answers to a few calls. Needs root (the
# namespace) and the packages of scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
./build/framework/fingerprint_version
exec bash scripts/run_daemon_demo.sh build
