#!/bin/sh
# Configures and builds skerro into build/ (the daemon is build/skerro): every target, or the
# targets given (`./scripts/build.sh tests` builds the test programs and what they run).
set -eu
cd "$(dirname "$0")/.."
./scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" ${1:+--target "$@"}
