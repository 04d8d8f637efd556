#!/bin/sh
# Installs what is needed, builds, and runs the daemon.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/skerro
