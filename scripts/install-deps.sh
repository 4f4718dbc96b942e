#!/usr/bin/env bash
# Installs every system package the build, the tests and the run command need.
# Safe to run again: apt-get only installs what is missing. clang, its
# libFuzzer and sanitizer runtimes (libclang-rt-14-dev) and llvm-symbolizer
# (llvm) are for the fuzz build (scripts/fuzz.sh).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential g++ cmake make pkg-config ninja-build \
    googletest libgtest-dev libgmock-dev libbenchmark-dev \
    libdbus-1-dev libusb-1.0-0-dev libmbedtls-dev libglib2.0-dev \
    umockdev libumockdev-dev gir1.2-umockdev-1.0 \
    dbus dbus-daemon python3 python3-dbus python3-dbusmock python3-pytest python3-gi \
    util-linux binutils systemd \
    clang libclang-rt-14-dev llvm >/dev/null
