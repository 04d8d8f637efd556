#!/bin/sh
# Configures and builds skerro into build/ (the daemon is build/skerro): every target, or the
# targets given (`./scripts/build.sh tests` builds the test programs and what they run).
set -eu
cd "$(dirname "$0")/.."
# Line tables only (-g1): backtraces keep their files and lines, and the build takes a third less
# time than with full debug information, which the package's build keeps for its debug package.
./scripts/configure.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j"$(nproc)" ${1:+--target "$@"}
