#!/bin/sh
# The package's files and control fields: the daemon, its unit, the guide, the two examples, the
# alert rules and the dashboard, Debian's copyright, changelog and news, and nothing else (no
# stand-in, no tests, no file in /etc, only the empty /etc/skerro), and the runtime libraries in
# Depends, the trust store in Recommends.
#   package_contents_test.sh PACKAGE_DIR PROJECT_VERSION SOURCE_DIR
set -eu
. "$(dirname "$0")/lib.sh"
deb=$(package_file "$1")
version=$2
source=$3

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
expected="-rw-r--r-- root/root ./lib/systemd/system/skerro.service
-rw-r--r-- root/root ./usr/share/doc/skerro/NEWS.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/skerro/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/skerro/config.example.yaml
-rw-r--r-- root/root ./usr/share/doc/skerro/copyright
-rw-r--r-- root/root ./usr/share/doc/skerro/environment.example
-rw-r--r-- root/root ./usr/share/doc/skerro/monitoring/skerro-alerts.yml
-rw-r--r-- root/root ./usr/share/doc/skerro/monitoring/skerro-dashboard.json
-rw-r--r-- root/root ./usr/share/doc/skerro/operations.md
-rwxr-xr-x root/root ./usr/bin/skerro"
[ "$files" = "$expected" ] || fail "files:
$files
expected:
$expected"
# The directory of the operator's /etc/skerro/config, root's, and nothing else under /etc.
etc=$(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/etc\/./ { print $1, $2, $6 }')
[ "$etc" = "drwxr-xr-x root/root ./etc/skerro/" ] || fail "under /etc: $etc"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './conffiles' &&
    fail "the package has conffiles: $(dpkg-deb -I "$deb" conffiles)"

# The copyright file in Debian's machine-readable format: its header, then a Files paragraph
# for every file, with a copyright and a licence whose text stands below its name.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/skerro/copyright)
[ "$(echo "$copyright" | head -n 1)" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "copyright: no machine-readable format line:
$copyright"
echo "$copyright" | grep -qx 'Upstream-Name: skerro' || fail "copyright: no Upstream-Name"
echo "$copyright" | awk '
    /^$/ { paragraph++; next }
    paragraph == 1 && /^Files: \*$/ { files = 1 }
    paragraph == 1 && /^Copyright: [0-9][0-9][0-9][0-9] [^ @]+/ { holder = 1 }
    paragraph == 1 && /^License: [^ ]+$/ { licence = 1; next }
    paragraph == 1 && licence && /^ [^ ]/ { text = 1 }
    END { exit !(files && holder && licence && text) }' ||
    fail "copyright: no Files: * paragraph with a copyright and a licence with its text:
$copyright"
echo "$copyright" | grep -q '@' && ! echo "$copyright" | grep -q '@[A-Z_]*@' ||
    fail "copyright: the maintainer was not filled in:
$copyright"

# The changelog and the news, each compressed without a name or a time: the changelog's latest
# entry for this very version, the news' latest for no later one, about the switch to cumulative
# counters.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for name in changelog NEWS; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/skerro/$name.Debian.gz" \
        >"$scratch/$name.gz"
    # The gzip header's flags and time are zero (no name, no time: gzip -n), its extra flags 2
    # (-9).
    header=$(od -An -tu1 -j3 -N6 "$scratch/$name.gz" | tr -s ' ')
    [ "$header" = " 0 0 0 0 0 2" ] || fail "$name: not compressed with gzip -9n: header$header"
    gzip -dc "$scratch/$name.gz" >"$scratch/$name"
    dpkg-parsechangelog -l "$scratch/$name" -S Version >/dev/null ||
        fail "$name: dpkg-parsechangelog cannot read it: $(cat "$scratch/$name")"
    dpkg-parsechangelog -l "$scratch/$name" -S Maintainer | grep -q '@SKERRO' &&
        fail "$name: the maintainer was not filled in"
done
changed=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
[ "$changed" = "$version-1" ] || fail "changelog: latest entry $changed, package $version-1"
news=$(dpkg-parsechangelog -l "$scratch/NEWS" -S Version)
dpkg --compare-versions "$news" le "$version-1" || fail "NEWS: entry $news after the package's"
dpkg-parsechangelog -l "$scratch/NEWS" -S Changes | grep -q 'VLESS_NODE' ||
    fail "NEWS: the switch to cumulative counters does not name VLESS_NODE"

# The guide, as the source has it.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/skerro/operations.md |
    cmp -s - "$source/docs/operations.md" || fail "operations.md is not docs/operations.md"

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
    libprometheus-cpp-core1.0 libssl3 libstdc++6 libc6; do
    echo "$depends" | grep -qx "$library" || fail "Depends lacks $library: $(field Depends)"
done
[ "$(field Recommends)" = ca-certificates ] || fail "Recommends: $(field Recommends)"
echo "files and control fields as expected; Depends: $(field Depends)"
