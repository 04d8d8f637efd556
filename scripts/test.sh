#!/bin/sh
# Installs what is needed, builds, and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
# Most tests wait on servers and processes rather than compute: four at a time on two cores.
ctest --test-dir build --output-on-failure -j4 --timeout 300
