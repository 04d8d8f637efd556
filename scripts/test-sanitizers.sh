#!/bin/sh
# Runs the test suite under AddressSanitizer with UndefinedBehaviorSanitizer, then the tests of
# the concurrent paths under ThreadSanitizer, each from a build directory of its own.
#   ./scripts/test-sanitizers.sh [address|thread]...
set -eu
cd "$(dirname "$0")/.."
kinds="${*:-address thread}"

./scripts/install-deps.sh

# The tests whose code runs on several threads at once: the store client's pool and
# subscription, the active sets, the manager under the listener and the accounting loop, the
# logger, and the daemon as a whole.
THREADED='Pool|Concurren|Parallel|Thread|Race|Lines|Manager|Daemon|Subscri|PubSub|ActiveSet|UserLocks'

for kind in $kinds; do
    dir="build-$kind"
    echo "== $kind sanitizer build in $dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKERRO_SANITIZE="$kind" \
        -DSKERRO_BENCHMARKS=OFF >/dev/null
    cmake --build "$dir" -j"$(nproc)"
    case "$kind" in
        address)
            ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -LE "package|stress"
            ;;
        thread)
            TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
                ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -R "$THREADED"
            ;;
    esac
done
