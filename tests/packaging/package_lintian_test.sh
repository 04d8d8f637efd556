#!/bin/sh
# The package as Debian's own checker, lintian, sees it: no error and no warning but those the
# package means to have:
# - unstripped-binary-or-object: the binary keeps its debug information, so that the stack
#   traces of the log name source files and lines;
# - no-manual-page: the operator's guide (docs/operations.md) and the annotated examples in
#   /usr/share/doc/skerro stand in for one;
# - initial-upload-closes-no-bugs: the package is built by its users, not uploaded to Debian's
#   archive, so its first entry closes no request for packaging.
#   package_lintian_test.sh PACKAGE_DIR
set -eu
. "$(dirname "$0")/lib.sh"
deb=$(package_file "$1")

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Its status says whether it could check the package; what it found is read from its output.
status=0
lintian --fail-on none --tag-display-limit 0 "$deb" >"$out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "lintian could not check the package (status $status): $(cat "$out")"
meant='^(E: skerro: unstripped-binary-or-object|W: skerro: no-manual-page'
meant="$meant|W: skerro: initial-upload-closes-no-bugs) "
unexpected=$(grep -E '^[EW]: ' "$out" | grep -Ev "$meant" || true)
[ -z "$unexpected" ] || fail "lintian:
$unexpected"
echo "lintian: no error or warning but those the package means to have"
