#!/bin/sh
# Configures a build tree for Ninja: ./scripts/configure.sh DIR [CMAKE_ARGUMENT...]. A tree that
# an earlier checkout configured with another generator is made anew, since CMake cannot switch
# generators in place.
set -eu
cd "$(dirname "$0")/.."
dir=$1
shift
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
fi
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
