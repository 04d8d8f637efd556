#!/bin/sh
# Installs the Debian packages that building, running and testing skerro need.
#   ./scripts/install-deps.sh [GROUP...]
# Groups: build (compilers and libraries), demo (the store the demo runs), test (the servers and
# tools the tests run, lintian among them), fuzz (the clang toolchain the fuzz targets are built
# with). No group: build and test. Before installing, `apt-get update` runs unless the package
# lists were updated within the hour, so that installs one after another update once. Safe to run
# again: nothing is installed twice.
set -eu

BUILD="
    build-essential cmake ninja-build lld pkg-config git
    libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
    libyaml-cpp-dev libbackward-cpp-dev libdw-dev
    libsystemd-dev prometheus-cpp-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
"
DEMO="redis-server redis-tools"
# xz-utils compresses the function names kept in the packaged binary.
TEST="
    $DEMO microsocks prometheus curl openssl
    systemd dpkg-dev file procps lintian xz-utils
"
# Clang 16: the first in Debian 12 with what the code needs of C++23 (std::expected,
# std::source_location) over libstdc++ 12.
FUZZ="clang-16 libfuzzer-16-dev libclang-rt-16-dev"

groups="${*:-build test}"
wanted=""
for group in $groups; do
    case "$group" in
        build) wanted="$wanted $BUILD" ;;
        demo) wanted="$wanted $DEMO" ;;
        test) wanted="$wanted $TEST" ;;
        fuzz) wanted="$wanted $FUZZ" ;;
        *) echo "install-deps.sh: no group \"$group\" (build, demo, test, fuzz)" >&2; exit 2 ;;
    esac
done

# The packages of `$*` that are not installed.
missing() {
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
            printf ' %s' "$package"
        fi
    done
}

# shellcheck disable=SC2086
install=$(missing $wanted)
[ -n "$install" ] || exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null)" ]; then
    $SUDO apt-get update
fi
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $install
