#!/usr/bin/env bash
# Writes a fuzz target's seeds into a fresh folder (the replay test's set-up
# in the ordinary builds):
#   write_seeds.sh SEED-GENERATOR FOLDER
set -euo pipefail
rm -rf "$2"
mkdir -p "$2"
exec "$1" "$2"
