#!/bin/sh
# The systemd unit as the package ships it: systemd-analyze verify passes without a word, the
# hardening stays in place, it waits for the clock and names the guide the package ships, and it
# brings no variable into the daemon's environment, where every variable is a setting key, but
# the settings it means to set. Needs no running systemd.
#   package_unit_test.sh PACKAGE_DIR
set -eu
. "$(dirname "$0")/lib.sh"
deb=$(package_file "$1")

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
unit=$root/lib/systemd/system/skerro.service
[ -f "$unit" ] || fail "no unit in the package"

directives=$(grep -Ev '^[[:space:]]*([#;]|$)' "$unit")
echo "$directives" | grep -qx 'ExecStart=/usr/bin/skerro' || fail "ExecStart is not /usr/bin/skerro"
echo "$directives" | grep -qx 'EnvironmentFile=-/etc/default/skerro' ||
    fail "no optional EnvironmentFile=-/etc/default/skerro"
# The daemon tells its readiness and pings the watchdog: systemd must listen for both.
echo "$directives" | grep -qx 'Type=notify' || fail "the unit is not Type=notify"
echo "$directives" | grep -Eqx 'WatchdogSec=[1-9][0-9]*s' || fail "the unit sets no WatchdogSec="
echo "$directives" | grep -E '^RestrictAddressFamilies=' | grep -qw AF_UNIX ||
    fail "the notification socket needs AF_UNIX"
# The metrics server holds at most a quarter of the descriptor limit: the unit's limit must let
# it have its full 64 connections beside the store's pool.
limit=$(echo "$directives" | sed -n 's/^LimitNOFILE=\([0-9][0-9]*\)$/\1/p')
[ -n "$limit" ] && [ "$limit" -ge 256 ] || fail "LimitNOFILE= is not a number of at least 256"
# Every variable is a setting key: the unit sets just the settings it means to, cumulative
# counters, the usage journal's place in the state directory that it has systemd make, and lines
# for the journal: the standard form at info level.
echo "$directives" | grep -qx 'StateDirectory=skerro' || fail "no StateDirectory=skerro"
variables=$(echo "$directives" | grep -E '^(Environment|PassEnvironment)=' || true)
expected='Environment=VLESS_COUNTERS=cumulative
Environment=STORAGE_JOURNAL=/var/lib/skerro/usage.journal
Environment=LOGGER_DEBUG=false
Environment=LOGGER_LEVEL=info'
[ "$variables" = "$expected" ] ||
    fail "the unit sets other variables than it means to: $variables"

# A first reading on a clock not yet set makes a later start charge the counters again: the
# unit comes after time-sync.target, and pulls it in for the wait services it wants.
for directive in After Wants; do
    echo "$directives" | grep -E "^$directive=" | tr ' =' '\n\n' | grep -qx time-sync.target ||
        fail "no $directive=time-sync.target"
done
# The guide it names is in the package.
documentation=$(echo "$directives" | sed -n 's/^Documentation=//p' | tr ' ' '\n')
echo "$documentation" | grep -qx 'file:/usr/share/doc/skerro/operations.md' ||
    fail "Documentation= does not name the guide: $documentation"
for page in $documentation; do
    [ -f "$root${page#file:}" ] || fail "Documentation= names $page, which the package lacks"
done

# verify insists that ExecStart exists: check a copy that starts the packaged binary.
check=$root/check/skerro.service
mkdir "$root/check"
sed "s|^ExecStart=/usr/bin/skerro\$|ExecStart=$root/usr/bin/skerro|" "$unit" >"$check"
output=$(systemd-analyze verify "$check" 2>&1) || fail "systemd-analyze verify: $output"
# verify only warns about unknown directives and bad values: any word from it is a fault.
[ -z "$output" ] || fail "systemd-analyze verify: $output"

# The exposure of the hardening (0 best, 10 worst; --threshold counts tenths) is 1.4 now; 2 leaves
# room for a directive the daemon comes to need, not for dropping the sandbox.
if ! systemd-analyze security --offline=yes --threshold=20 --no-pager "$check" >"$root/security" 2>&1; then
    cat "$root/security" >&2
    fail "hardening exposure above 2"
fi
tail -n 1 "$root/security"
echo "unit verified"
