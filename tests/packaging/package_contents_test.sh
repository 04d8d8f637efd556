#!/bin/sh
# The package's files and control fields: the daemon, its unit, the two examples, the alert
# rules and the dashboard, and nothing else (no stand-in, no tests, no file in /etc), and the
# runtime libraries in Depends, the trust store in Recommends.
#   package_contents_test.sh PACKAGE_DIR PROJECT_VERSION
set -eu
. "$(dirname "$0")/lib.sh"
deb=$(package_file "$1")
version=$2

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
expected="-rw-r--r-- root/root ./lib/systemd/system/skerro.service
-rw-r--r-- root/root ./usr/share/doc/skerro/config.example.yaml
-rw-r--r-- root/root ./usr/share/doc/skerro/environment.example
-rw-r--r-- root/root ./usr/share/doc/skerro/monitoring/skerro-alerts.yml
-rw-r--r-- root/root ./usr/share/doc/skerro/monitoring/skerro-dashboard.json
-rwxr-xr-x root/root ./usr/bin/skerro"
[ "$files" = "$expected" ] || fail "files:
$files
expected:
$expected"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = skerro ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version-1" ] || fail "Version: $(field Version), project $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
field Maintainer | grep -Eq '^[^<]+ <[^@> ]+@[^> ]+>$' || fail "Maintainer: $(field Maintainer)"
[ "$(field Description | wc -l)" -gt 2 ] || fail "Description without a long text"

# The names that Depends lists, one a line, without versions.
depends=$(field Depends | sed 's/[,|]/\n/g' | sed 's/^ *//; s/[ (].*//')
for library in libgrpc++1.51 libprotobuf32 libyaml-cpp0.7 libdw1 libsystemd0 \
    libprometheus-cpp-core1.0 libprometheus-cpp-pull1.0 libcivetweb1 libssl3 libstdc++6 libc6; do
    echo "$depends" | grep -qx "$library" || fail "Depends lacks $library: $(field Depends)"
done
[ "$(field Recommends)" = ca-certificates ] || fail "Recommends: $(field Recommends)"
echo "files and control fields as expected; Depends: $(field Depends)"
