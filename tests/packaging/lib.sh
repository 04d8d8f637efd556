# Shared by the package tests (sourced): failure reports and the package under test.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Prints the one .deb in directory $1.
package_file() {
    set -- "$1"/*.deb
    { [ $# -eq 1 ] && [ -f "$1" ]; } || fail "expected one package, found: $*"
    echo "$1"
}

# Prints the one debug-symbols package (.ddeb) in directory $1.
debug_package_file() {
    set -- "$1"/*.ddeb
    { [ $# -eq 1 ] && [ -f "$1" ]; } || fail "expected one debug-symbols package, found: $*"
    echo "$1"
}
