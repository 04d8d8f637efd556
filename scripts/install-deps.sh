#!/bin/sh
# Installs every Debian package that building, running and testing skerro needs; with the
# argument "fuzz", also the clang toolchain that the fuzz targets are built with.
# Safe to run again: apt-get skips what is already installed.
set -eu

PACKAGES="
    build-essential cmake ninja-build lld pkg-config git
    libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
    libyaml-cpp-dev libbackward-cpp-dev libdw-dev
    libsystemd-dev prometheus-cpp-dev libssl-dev openssl
    libgtest-dev libgmock-dev libbenchmark-dev
    redis-server redis-tools microsocks prometheus curl
    systemd dpkg-dev file procps lintian xz-utils
"
# Clang 16: the first in Debian 12 with what the code needs of C++23 (std::expected,
# std::source_location) over libstdc++ 12.
if [ "${1:-}" = "fuzz" ]; then
    PACKAGES="$PACKAGES clang-16 libfuzzer-16-dev libclang-rt-16-dev"
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

# Skip the network entirely when everything is already present.
missing=""
for package in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $package"
    fi
done
if [ -z "$missing" ]; then
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
