#!/bin/sh
# Builds the fuzz targets with clang and runs each for the given number of seconds (default 60),
# starting from its committed seed corpus. New inputs go to build-fuzz/corpus/, never into the
# committed seeds. Prints each target's executions and coverage; fails on the first finding.
#   ./scripts/fuzz.sh [SECONDS] [TARGET...]
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ $# -gt 0 ] && shift
targets="${*:-fuzz_config fuzz_duration fuzz_http_request fuzz_json_string fuzz_payload fuzz_resp_reader
    fuzz_socks5}"

./scripts/install-deps.sh build fuzz
CXX=clang++-16 ./scripts/configure.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKERRO_FUZZ=ON \
    -DSKERRO_TESTS=OFF -DSKERRO_BENCHMARKS=OFF
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$(nproc)" --target $targets

# Readable stack traces on a finding, where a symbolizer is at hand.
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH
for target in $targets; do
    corpus="build-fuzz/corpus/$target"
    mkdir -p "$corpus"
    log="build-fuzz/$target.log"
    echo "== $target: ${seconds}s"
    if ! "build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="build-fuzz/$target-" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "$target: finding saved as build-fuzz/$target-*" >&2
        exit 1
    fi
    grep -E "DONE|stat::number_of_executed_units" "$log" | sed 's/^/   /'
done
