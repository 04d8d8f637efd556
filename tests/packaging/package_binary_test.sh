#!/bin/sh
# The packaged binary as Debian's hardening asks (what hardening-check and lintian look for,
# read from the ELF file itself): a position-independent executable, its relocations read-only
# and bound at load, stack protectors, checked buffer functions. It is stripped, keeps a
# compressed table of its functions' names for the log's stack traces, and links to its debug
# information, which the -dbgsym package beside it holds under the binary's build ID.
#   package_binary_test.sh PACKAGE_DIR
set -eu
. "$(dirname "$0")/lib.sh"
deb=$(package_file "$1")
ddeb=$(debug_package_file "$1")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/package"
binary=$scratch/package/usr/bin/skerro
readelf -h -l -d -S -W --dyn-syms "$binary" >"$scratch/elf"
has() { grep -Eq "$1" "$scratch/elf"; }

has '^ +Type: +DYN ' || fail "not a position-independent executable: $(grep Type: "$scratch/elf")"
has '^ +GNU_RELRO ' || fail "no read-only relocations (GNU_RELRO)"
has '\(FLAGS\) +.*BIND_NOW' || fail "symbols not bound at load (no BIND_NOW)"
has '\(FLAGS_1\) +.*NOW' || fail "symbols not bound at load (no FLAGS_1 NOW)"
has ' __stack_chk_fail(@|$)' || fail "no stack protector (__stack_chk_fail)"
# FORTIFY turns calls of buffer functions whose sizes it knows into their _chk forms.
has ' __[a-z]+_chk(@|$)' || fail "no checked buffer function (FORTIFY_SOURCE)"

has ' \.symtab ' && fail "not stripped: a symbol table"
has ' \.debug_' && fail "not stripped: debug information"
has ' \.gnu_debugdata ' || fail "no table of function names (.gnu_debugdata)"
has ' \.gnu_debuglink ' || fail "no link to the debug information (.gnu_debuglink)"
# The table is an xz-compressed ELF file that names the daemon's own functions.
objcopy --dump-section ".gnu_debugdata=$scratch/names.xz" "$binary" "$scratch/copy"
xz -dc "$scratch/names.xz" >"$scratch/names"
nm "$scratch/names" | grep -q ' [Tt] _ZN6skerro' || fail ".gnu_debugdata names no function of skerro"
size=$(stat -c %s "$binary")
[ "$size" -lt 10000000 ] || fail "the binary is $size bytes: its debug information stayed in it"

# The debug-symbols package: for this very package and version, the debug information under the
# binary's build ID, where libdw looks for it.
field() { dpkg-deb -f "$ddeb" "$1"; }
[ "$(field Package)" = skerro-dbgsym ] || fail "debug package: Package: $(field Package)"
version=$(dpkg-deb -f "$deb" Version)
[ "$(field Version)" = "$version" ] || fail "debug package: Version: $(field Version)"
[ "$(field Depends)" = "skerro (= $version)" ] || fail "debug package: Depends: $(field Depends)"
build_id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
[ -n "$build_id" ] || fail "the binary has no build ID"
id_rest=${build_id#??}
debug=./usr/lib/debug/.build-id/${build_id%"$id_rest"}/$id_rest.debug
dpkg-deb -c "$ddeb" | awk '{ print $6 }' | grep -qx "$debug" ||
    fail "the debug package lacks $debug: $(dpkg-deb -c "$ddeb")"
dpkg-deb -x "$ddeb" "$scratch/debug"
# (readelf finds no interpreter in a file of debug information alone, and says so.)
readelf -S -W "$scratch/debug/$debug" 2>/dev/null | grep -q ' \.debug_line ' ||
    fail "$debug holds no line table"
echo "hardened, stripped, function names kept; debug information in $(basename "$ddeb")"
