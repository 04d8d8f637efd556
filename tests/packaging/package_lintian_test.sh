#!/bin/sh
# The package as Debian's own checker, lintian, sees it: no hardening tag at any level (the
# hardening flags are on the binary, and its functions checked), and no error and no warning but
# the one the package means to have, no-manual-page: the operator's guide
# (/usr/share/doc/skerro/operations.md) and the annotated examples beside it stand in for one.
#   package_lintian_test.sh PACKAGE_DIR
set -eu
. "$(dirname "$0")/lib.sh"
deb=$(package_file "$1")

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Its status says whether it could check the package; what it found is read from its output.
status=0
lintian --fail-on none --display-info --tag-display-limit 0 "$deb" >"$out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "lintian could not check the package (status $status): $(cat "$out")"
hardening=$(grep -E '^[A-Z]: skerro: hardening-' "$out" || true)
[ -z "$hardening" ] || fail "lintian on the hardening:
$hardening"
meant='^W: skerro: no-manual-page '
unexpected=$(grep -E '^[EW]: ' "$out" | grep -Ev "$meant" || true)
[ -z "$unexpected" ] || fail "lintian:
$unexpected"
echo "lintian: no error or warning but those the package means to have"
