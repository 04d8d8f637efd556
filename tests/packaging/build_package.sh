#!/bin/sh
# Makes the Debian package from this build tree, which holds the built daemon, into an emptied
# directory.
#   build_package.sh CPACK CPACK_CONFIG OUTPUT_DIR
set -eu
. "$(dirname "$0")/lib.sh"
cpack=$1
config=$2
out=$3

rm -rf "$out"
"$cpack" -G DEB --config "$config" -B "$out"
echo "built $(package_file "$out")"
