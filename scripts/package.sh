#!/bin/sh
# Builds the Debian package from a clean build of the daemon alone, in build-package/, with
# Debian's hardening flags, and prints the paths of the package and of its debug symbols
# (build-package/skerro_VERSION-1_ARCH.deb and skerro-dbgsym_VERSION-1_ARCH.ddeb).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
rm -rf build-package
./scripts/configure.sh build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKERRO_HARDENING=ON \
    -DSKERRO_TESTS=OFF -DSKERRO_BENCHMARKS=OFF
cmake --build build-package -j"$(nproc)" --target skerro
(cd build-package && cpack -G DEB)
ls build-package/*.deb build-package/*.ddeb
