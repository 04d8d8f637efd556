#!/bin/sh
# Configures and builds skerro into build/ (the daemon is build/skerro).
set -eu
cd "$(dirname "$0")/.."
./scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
