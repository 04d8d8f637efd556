#!/bin/sh
# Installs what is needed, builds, and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
# The build's packages first; the tests' own (the servers, lintian and its Perl) are installed
# while the build runs, which leaves the processors some time between compilations.
./scripts/install-deps.sh build
mkdir -p build
./scripts/install-deps.sh test >build/install-test-deps.log 2>&1 &
installing=$!
./scripts/build.sh tests
if ! wait "$installing"; then
    cat build/install-test-deps.log >&2
    exit 1
fi
# Most tests wait on servers and processes rather than compute: eight at a time on two cores,
# the longest started first.
ctest --test-dir build --output-on-failure -j8 --timeout 300
