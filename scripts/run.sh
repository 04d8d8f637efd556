#!/usr/bin/env bash
# Installs what is needed, builds the two programs it runs, and shows the daemon at work on this
# machine: a local redis-server and the bundled stand-in of the proxy API on loopback, a few
# seeded users, an event, and a cycle's charges. Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

CYCLE="${CYCLE:-5s}"
# The packaged unit's way of reading the proxy's counters; COUNTERS=reset shows the other.
COUNTERS="${COUNTERS:-cumulative}"

./scripts/install-deps.sh build demo
# The daemon and the proxy-API stand-in alone: the tests and benchmarks are no part of the demo.
./scripts/build.sh skerro skerro-xray-standin

say() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

# A loopback port nothing answers on, from `start` upwards.
free_port() {
    local port=$1
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    echo "$port"
}

workdir=$(mktemp -d /tmp/skerro-demo.XXXXXX)
pids=()
cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$workdir"
    say "stopped everything"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

redis_port=$(free_port 16379)
api_port=$(free_port 11111)

say "starting redis-server on 127.0.0.1:$redis_port and the proxy-API stand-in on 127.0.0.1:$api_port"
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly yes \
    --dir "$workdir" >"$workdir/redis.log" 2>&1 &
pids+=($!)
./build/skerro-xray-standin --listen "127.0.0.1:$api_port" >"$workdir/standin.log" 2>&1 &
pids+=($!)
redis() { redis-cli -h 127.0.0.1 -p "$redis_port" "$@"; }
standin() { ./build/skerro-xray-standin "$1" --server "127.0.0.1:$api_port" "${@:2}"; }
until redis ping >/dev/null 2>&1 && grep -q listening "$workdir/standin.log"; do sleep 0.1; done

# Three stored users, and a fourth that an event will bring in. Quotas are in mebibytes.
keys=(0a1b2c3d4e5f60718293a4b5c6d7e8f9 1b2c3d4e5f60718293a4b5c6d7e8f90a
      2c3d4e5f60718293a4b5c6d7e8f90a1b 3d4e5f60718293a4b5c6d7e8f90a1b2c)
daily=(100 1.5 50 20)
uuid() { local k=$1; echo "${k:0:8}-${k:8:4}-${k:12:4}-${k:16:4}-${k:20}"; }
say "seeding users: vless_users, proxy_daily_quota_left, proxy_quota_left"
redis sadd vless_users "${keys[0]}" "${keys[1]}" "${keys[2]}" >/dev/null
for i in 0 1 2 3; do
    redis hset proxy_daily_quota_left "${keys[$i]}" "${daily[$i]}" >/dev/null
    redis hset proxy_quota_left "${keys[$i]}" 1000 >/dev/null
done

quota_table() {
    printf '    %-36s  %12s  %12s\n' "user" "daily left" "total left"
    for key in "${keys[@]}"; do
        printf '    %-36s  %12s  %12s\n' "$(uuid "$key")" \
            "$(redis hget proxy_daily_quota_left "$key")" "$(redis hget proxy_quota_left "$key")"
    done
}

say "starting skerro (cycle $CYCLE, $COUNTERS counters, store reached directly); its log follows"
STORAGE_ENDPOINT="127.0.0.1:$redis_port" STORAGE_PROXY="" VLESS_ENDPOINT="127.0.0.1:$api_port" \
    CYCLE="$CYCLE" VLESS_COUNTERS="$COUNTERS" VLESS_NODE="demo" \
    ./build/skerro > >(tee "$workdir/skerro.log") 2>&1 &
pids+=($!)
until grep -q "ready to accept vless connections" "$workdir/skerro.log" 2>/dev/null; do sleep 0.1; done

say "publishing an event: vless_up_${keys[3]}"
redis publish proxy_events "vless_up_${keys[3]}" >/dev/null
sleep 0.5

say "quota before the next cycle"
quota_table
say "traffic in the proxy: 3 MiB for the first user, 2 MiB for the second (over its 1.5 MiB)"
standin traffic --email "$(uuid "${keys[0]}")@nuvlat" --uplink 2097152 --downlink 1048576 >/dev/null
standin traffic --email "$(uuid "${keys[1]}")@nuvlat" --uplink 1048576 --downlink 1048576 >/dev/null

cycles=$(grep -c "updated bandwidth usage" "$workdir/skerro.log" || true)
until [ "$(grep -c "updated bandwidth usage" "$workdir/skerro.log" || true)" -ge $((cycles + 2)) ]; do
    sleep 0.2
done
sleep 0.3
say "quota after the cycle (the second user is used up and left the inbound)"
quota_table
say "users in the proxy's inbound now"
standin users | sed 's/^/    /'

say "skerro keeps running: publish events with redis-cli -p $redis_port publish proxy_events ..., Ctrl-C stops everything"
wait "${pids[2]}"
