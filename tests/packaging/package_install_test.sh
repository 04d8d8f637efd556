#!/bin/sh
# Installs the package with dpkg -i into a scratch root whose database knows the packages that
# Depends names, as installed on this machine (so dpkg checks them for real, and the machine's
# own database and files are never touched), which warns while the settings name no node; runs
# the installed daemon, whose stack traces name functions; removes it, which keeps its state,
# and purges it, which takes the state away; the operator's own files stay throughout.
#   package_install_test.sh PACKAGE_DIR
set -eu
. "$(dirname "$0")/lib.sh"
deb=$(package_file "$1")
ddeb=$(debug_package_file "$1")

root=$(mktemp -d)
work=$root/work  # this test's own files, beside what dpkg installs
mkdir "$work"
redis_pid=""
daemon_pid=""
cleanup() {
    for pid in $daemon_pid $redis_pid; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$root"
}
trap cleanup EXIT

dpkg_root() {
    # Maintainer scripts run outside a chroot (the scratch root has no shell) and see DPKG_ROOT.
    set -- --root="$root" --log="$work/dpkg.log" --force-script-chrootless "$@"
    if [ "$(id -u)" -ne 0 ]; then set -- --force-not-root "$@"; fi
    dpkg "$@"
}

admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
for name in $(dpkg-deb -f "$deb" Depends | sed 's/[,|]/\n/g' | sed 's/^ *//; s/[ (].*//'); do
    dpkg-query -s "$name" >>"$admin/status" 2>/dev/null || fail "$name, which Depends names, is not installed here"
    echo >>"$admin/status"
    for arch in "" ":$(dpkg-query -W -f='${Architecture}' "$name")"; do : >"$admin/info/$name$arch.list"; done
done

# The unit reads cumulative counters: with no node named, the install warns, and goes on.
no_node="skerro: warning: /etc/default/skerro sets no VLESS_NODE."
dpkg_root -i "$deb" 2>"$work/install.err" || fail "dpkg -i: $(cat "$work/install.err")"
grep -qxF "$no_node" "$work/install.err" || fail "no warning without a node: $(cat "$work/install.err")"
[ "$(dpkg_root -s skerro | sed -n 's/^Status: //p')" = "install ok installed" ] || fail "not installed"
[ -x "$root/usr/bin/skerro" ] || fail "no /usr/bin/skerro"
[ -f "$root/lib/systemd/system/skerro.service" ] || fail "no unit"
# Under /etc the directory for the operator's /etc/skerro/config, empty, and nothing else.
[ -d "$root/etc/skerro" ] || fail "no /etc/skerro"
[ "$(find "$root/etc" -mindepth 1)" = "$root/etc/skerro" ] ||
    fail "the package put more into /etc: $(find "$root/etc")"
install -m 0644 /dev/null "$root/etc/skerro/config"

# The settings that name the node, or need none, silence the warning; the configuration step
# goes on either way. Run as dpkg runs it on an upgrade.
postinst=$admin/info/skerro.postinst
for entry in "|warns" "VLESS_NODE=|warns" "VLESS_NODE=\"\"|warns" "# VLESS_NODE=edge-1|warns" \
        "VLESS_NODE=edge-1|" "  VLESS_NODE=\"edge-1\"|" "Vless_Node='edge-1'|" \
        "VLESS_NODE=edge-1
VLESS_NODE=|warns" "VLESS_COUNTERS=reset|" "VLESS_COUNTERS=cumulative|warns"; do
    defaults=${entry%|*}
    mkdir -p "$root/etc/default"
    printf '%s\n' "$defaults" >"$root/etc/default/skerro"
    status=0
    DPKG_ROOT=$root sh "$postinst" configure 0.1.0-1 >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 0 ] || fail "postinst with \"$defaults\": status $status: $(cat "$work/err")"
    if [ "${entry#*|}" = warns ]; then
        grep -qxF "$no_node" "$work/err" || fail "no warning with \"$defaults\": $(cat "$work/err")"
    else
        [ ! -s "$work/err" ] || fail "a warning with \"$defaults\": $(cat "$work/err")"
    fi
done
# vless.node in the file names the node too.
printf 'vless:\n  node: edge-1\n' >"$root/etc/skerro/config"
: >"$root/etc/default/skerro"
DPKG_ROOT=$root sh "$postinst" configure 0.1.0-1 2>"$work/err"
[ ! -s "$work/err" ] || fail "a warning with vless.node in the file: $(cat "$work/err")"
# Installed again over itself, with the node named, dpkg says nothing of it.
printf 'VLESS_NODE=edge-1\n' >"$root/etc/default/skerro"
dpkg_root -i "$deb" 2>"$work/install.err" || fail "dpkg -i again: $(cat "$work/install.err")"
grep -qF "$no_node" "$work/install.err" && fail "a warning with the node named"

# A variable that is no setting but runs into one ends start-up with a dated line and status 1.
for entry in "STORAGE=5|'storage' expected a mapping" \
        "CYCLE_EXTRA=1|'cycle' expected text, got a mapping (set by CYCLE_EXTRA)" \
        "LOGGER_DEBUG=yes|'logger.debug' cannot parse"; do
    variable=${entry%%|*}
    failure=${entry#*|}
    status=0
    env -i PATH=/usr/bin:/bin "$variable" "$root/usr/bin/skerro" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 1 ] || fail "$variable: status $status, expected 1"
    [ ! -s "$work/out" ] || fail "$variable: wrote to standard output: $(cat "$work/out")"
    head -n 1 "$work/err" | grep -Eq \
        '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error unmarshalling config: 1 error\(s\) decoding:$' ||
        fail "$variable: first line: $(head -n 1 "$work/err")"
    grep -qF "* $failure" "$work/err" || fail "$variable: no \"$failure\" in: $(cat "$work/err")"
done

# With the environment that systemd gives the unit, and a real Redis on a Unix socket, the
# installed daemon starts, waits for work, and ends with status 0 on SIGTERM.
socket=$work/redis.sock
redis-server --port 0 --unixsocket "$socket" --save "" --appendonly no >"$work/redis.log" 2>&1 &
redis_pid=$!
tries=0
until [ "$(redis-cli -s "$socket" ping 2>/dev/null)" = PONG ]; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "redis-server did not answer: $(cat "$work/redis.log")"
    sleep 0.1
done
env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    USER=skerro LOGNAME=skerro HOME=/ SHELL=/usr/sbin/nologin \
    INVOCATION_ID=0f1e2d3c4b5a69788796a5b4c3d2e1f0 JOURNAL_STREAM=8:123456 SYSTEMD_EXEC_PID=$$ \
    STORAGE_ENDPOINT="$socket" STORAGE_PROXY= VLESS_ENDPOINT=127.0.0.1:1 \
    "$root/usr/bin/skerro" >"$work/out" 2>"$work/err" &
daemon_pid=$!
# Start-up is done once SIGTERM (bit 15 of the caught-signals mask) has a handler.
tries=0
until grep -Eq '^SigCgt:.*[4-7c-f][0-9a-f]{3}$' "/proc/$daemon_pid/status" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "the daemon did not start: $(cat "$work/out" "$work/err")"
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended: $(cat "$work/out" "$work/err")"
    sleep 0.1
done
grep -q 'ready to accept vless connections' "$work/out" || fail "not ready: $(cat "$work/out")"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
[ "$status" -eq 0 ] || fail "status $status after SIGTERM: $(cat "$work/out" "$work/err")"
[ ! -s "$work/err" ] || fail "wrote to standard error: $(cat "$work/err")"

# The stack trace of the error line that a store holding no set of users brings, as the unit
# logs it, one element a line: each frame's function, then a tab and its position.
redis-cli -s "$socket" SET vless_users "not a set" >/dev/null
listing_failure_trace() {
    env -i PATH=/usr/bin:/bin LOGGER_DEBUG=false LOGGER_ENCODE=json STORAGE_ENDPOINT="$socket" \
        STORAGE_PROXY= VLESS_ENDPOINT=127.0.0.1:1 "$root/usr/bin/skerro" >"$work/out" 2>"$work/err" &
    daemon_pid=$!
    tries=0
    until grep -q '"msg":"failed to retrieve users"' "$work/out"; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || fail "no listing failure: $(cat "$work/out" "$work/err")"
        sleep 0.1
    done
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
    daemon_pid=""
    grep -m 1 '"msg":"failed to retrieve users"' "$work/out" |
        sed -n 's/.*"stacktrace":"\([^"]*\)".*/\1/p' | sed 's/\\n/\n/g; s/\\t/\t/g'
}
# The stripped binary names each frame's function from its table of names.
trace=$(listing_failure_trace)
functions=$(printf '%s\n' "$trace" | grep -v "$(printf '^\t')" || true)
case "$(printf '%s\n' "$functions" | head -n 1)" in
    skerro::*) ;;
    *) fail "the first frame names no function of skerro: $trace" ;;
esac
[ "$(printf '%s\n' "$functions" | grep -c '^skerro::')" -ge 3 ] ||
    fail "fewer than 3 frames name a function of skerro: $trace"
# With the debug package's file where libdw finds it (here beside the binary, under the name its
# debug link gives; once installed, under /usr/lib/debug/.build-id/), the frames name their
# source files and lines too.
dpkg-deb -x "$ddeb" "$work/debug"
link=$(readelf --string-dump=.gnu_debuglink "$root/usr/bin/skerro" | sed -n 's/^ *\[ *0\] *//p')
[ -n "$link" ] || fail "the binary has no debug link"
cp "$work"/debug/usr/lib/debug/.build-id/*/*.debug "$root/usr/bin/$link"
trace=$(listing_failure_trace)
rm "$root/usr/bin/$link"
positions=$(printf '%s\n' "$trace" | grep "$(printf '^\t')" || true)
[ "$(printf '%s\n' "$positions" | grep -Ec '[.](cpp|h):[1-9][0-9]*$')" -ge 3 ] ||
    fail "with the debug information, fewer than 3 frames name their source: $trace"

# What systemd and the operator would have made meanwhile: the state directory with the usage
# journal (a link to its place under DynamicUser=) and the enablement link. Removal keeps them
# for a reinstall; purge takes them away.
mkdir -p "$root/var/lib/private/skerro" "$root/etc/systemd/system/multi-user.target.wants"
echo usage >"$root/var/lib/private/skerro/usage.journal"
ln -s private/skerro "$root/var/lib/skerro"
ln -s /lib/systemd/system/skerro.service \
    "$root/etc/systemd/system/multi-user.target.wants/skerro.service"
dpkg_root -r skerro || fail "dpkg -r"
[ -f "$root/var/lib/skerro/usage.journal" ] || fail "dpkg -r removed the usage journal"
[ -L "$root/etc/systemd/system/multi-user.target.wants/skerro.service" ] ||
    fail "dpkg -r removed the enablement link"
dpkg_root --purge skerro || fail "dpkg --purge"
for kept in var/lib/skerro var/lib/private/skerro \
    etc/systemd/system/multi-user.target.wants/skerro.service; do
    if [ -e "$root/$kept" ] || [ -L "$root/$kept" ]; then fail "left after purge: /$kept"; fi
done
# The operator's own settings stay, and with them the directory the package made.
for own in etc/skerro/config etc/default/skerro; do
    [ -f "$root/$own" ] || fail "purge removed the operator's /$own"
done
rm -r "${root:?}/etc"  # the operator's directories and files, not the package's
# Without the operator's file in it, removal takes /etc/skerro away with the package.
dpkg_root -i "$deb" 2>/dev/null || fail "dpkg -i after purge"
dpkg_root -r skerro || fail "dpkg -r of the reinstalled package"
[ ! -e "$root/etc/skerro" ] || fail "dpkg -r left the empty /etc/skerro"
dpkg_root --purge skerro || fail "dpkg --purge of the reinstalled package"
rm -rf "${root:?}/etc"
left=$(find "$root" -mindepth 1 -maxdepth 1 ! -name var ! -name work)
[ -z "$left" ] || fail "left after purge: $left"
state=$(dpkg-query --admindir="$admin" -W -f='${db:Status-Status}' skerro 2>/dev/null || true)
case "$state" in "" | not-installed) ;; *) fail "state after purge: $state" ;; esac
echo "installed, ran and purged in a scratch root"
