# Installation of the daemon and its Debian package (cpack -G DEB in the build directory).
# Only the "daemon" component is packaged: the stand-in, the tests and the benchmarks stay out.

set(SKERRO_PACKAGE_MAINTAINER "skerro maintainers <maintainers@skerro.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(SKERRO_PACKAGE_HOMEPAGE "" CACHE STRING "Homepage field of the Debian package (empty: none)")

set(skerro_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
# Installing (and so cpack) takes what is built instead of building every target first: the
# package needs the daemon alone.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS skerro RUNTIME DESTINATION bin COMPONENT daemon)
install(FILES ${skerro_packaging_dir}/skerro.service
    DESTINATION /lib/systemd/system COMPONENT daemon)
# The directory of the operator's /etc/skerro/config, empty: the package owns no file in /etc.
# dpkg removes the directory with the package only when it is empty; the operator's files in it
# stay, on removal and on purge alike.
install(DIRECTORY DESTINATION /etc/skerro COMPONENT daemon)
# Examples only: until the operator writes /etc/skerro/config or /etc/default/skerro, the
# built-in defaults stay in force. /etc/default/skerro is no conffile on purpose: no name of a
# node suits every node, the store's address and password are the site's, and a conffile there
# would stop the upgrade of every node that wrote its own with dpkg's question, and go with a
# purge.
install(FILES
    ${skerro_packaging_dir}/config.example.yaml
    ${skerro_packaging_dir}/environment.example
    DESTINATION share/doc/skerro COMPONENT daemon)
# The operator's guide, which --help and the unit's Documentation= name. Kept uncompressed, so
# that the path they name is the file.
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md
    DESTINATION share/doc/skerro COMPONENT daemon)
# For the operator's Prometheus and Grafana, over the metrics that metrics.listen serves.
install(FILES
    ${skerro_packaging_dir}/monitoring/skerro-alerts.yml
    ${skerro_packaging_dir}/monitoring/skerro-dashboard.json
    DESTINATION share/doc/skerro/monitoring COMPONENT daemon)

# Debian's policy wants the copyright and licence of every package in its documentation
# directory, in the machine-readable format; it names the maintainer as above.
configure_file(${skerro_packaging_dir}/debian/copyright.in
    ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright
    DESTINATION share/doc/skerro COMPONENT daemon)
# And the package's changelog, compressed as Debian's tools do (gzip -9n: no name or time in it,
# so that the same sources give the same package). Each release adds its entry on top of
# debian/changelog.in, with the package's version.
configure_file(${skerro_packaging_dir}/debian/changelog.in
    ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
execute_process(
    COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION share/doc/skerro COMPONENT daemon)
# What an upgrade changes for the operator, which apt-listchanges shows before it is made.
configure_file(${skerro_packaging_dir}/debian/NEWS.in
    ${PROJECT_BINARY_DIR}/packaging/NEWS.Debian @ONLY)
execute_process(
    COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/NEWS.Debian
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/NEWS.Debian.gz
    COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/NEWS.Debian.gz
    DESTINATION share/doc/skerro COMPONENT daemon)

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};daemon;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps the users of a proxy's VLESS inbound in step with Redis")
set(CPACK_PACKAGE_DESCRIPTION
    "skerro runs beside a proxy server. It registers the users stored in Redis with
one VLESS inbound through the proxy's gRPC management API, follows user up and
down events on a Redis pub/sub channel, and each cycle charges every active
user's traffic to daily and total quota counters in Redis, removing the users
whose daily quota is used up.

The systemd unit is installed but neither enabled nor started: write the
settings first (examples in /usr/share/doc/skerro), then run
systemctl enable --now skerro. The daemon tells systemd when it is ready and
pings its watchdog while its loops are alive; with metrics.listen set it serves
Prometheus metrics and /healthz (alert rules and a Grafana dashboard in
/usr/share/doc/skerro/monitoring).")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SKERRO_PACKAGE_MAINTAINER})
if(SKERRO_PACKAGE_HOMEPAGE)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${SKERRO_PACKAGE_HOMEPAGE})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps computes Depends from the libraries the binary links (gRPC, protobuf, yaml-cpp,
# libdw, libsystemd, prometheus-cpp's core, OpenSSL, the C++ runtime).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system's trust store, which TLS to the store verifies against when no CA file is given.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${skerro_packaging_dir}/debian/postinst
    ${skerro_packaging_dir}/debian/prerm
    ${skerro_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The binary is stripped, and its debug information goes into skerro-dbgsym
# (/usr/lib/debug/.build-id/, where the stack traces' reader finds it: installed, the traces name
# source files and lines). Before that, the binary gets a small compressed table of its
# functions (.gnu_debugdata), so that the stripped binary's traces still name each function.
# The DEB generator strips as it makes the debug package: CPack's own stripping stays off.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${skerro_packaging_dir}/function_names.cmake)

include(CPack)
