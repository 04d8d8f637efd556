#!/bin/sh
# Runs the test suite under AddressSanitizer with UndefinedBehaviorSanitizer, then the tests of
# the concurrent paths under ThreadSanitizer, each from a build directory of its own.
#   ./scripts/test-sanitizers.sh [address|thread]...
set -eu
cd "$(dirname "$0")/.."
kinds="${*:-address thread}"

./scripts/install-deps.sh

# The tests whose code runs on several threads at once: the store client's pool and
# subscription, the active sets, the event listener racing the accounting loop, the per-user
# locks and their queued changes, the window of calls in flight, the stop of the accounting,
# the charges and their ledger, settlement and workers, both counter readings, the adds after a
# proxy restart, the catch-up, the reconciliation, the start, and the logger. Debian's gRPC is not built with ThreadSanitizer, whose reports inside it say nothing
# of this code; the tests that run a gRPC peer are left to the address run.
THREADED='Pool|Concurren|Thread|Race|Lines|Subscri|PubSub|Deliver|UserLocks|Window|StopTest|ChargeOutcome|Ledger|ProxyRestart|UserChangeOrder|Reconciliation|StartTest|Settlement|Charger|CumulativeReading|ResetReading|CatchUp'

for kind in $kinds; do
    dir="build-$kind"
    echo "== $kind sanitizer build in $dir"
    ./scripts/configure.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKERRO_SANITIZE="$kind" \
        -DSKERRO_BENCHMARKS=OFF
    case "$kind" in
        address)
            cmake --build "$dir"
            ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -LE "package|stress"
            ;;
        thread)
            # The unit and integration programs only: neither the daemon nor the programs
            # that run it.
            cmake --build "$dir" --target tests_unit tests_integration
            TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
                ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600 -R "$THREADED" -LE "e2e|stress|package"
            ;;
    esac
done
