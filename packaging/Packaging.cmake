# Install rules and the Debian package (CPack's DEB generator): the agent, the
# user tools, the systemd unit, the default config file and the maintainer
# scripts under packaging/. "cpack -G DEB" in a build directory makes the .deb.

set(bf_pkg_dir ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS bf-pgsql-query bf-pcap-dump bf-query-events bf-query-top bf-aggr-listen
        RUNTIME DESTINATION bin)
install(FILES ${bf_pkg_dir}/bf-pgsql-query.service DESTINATION lib/systemd/system)
install(FILES ${bf_pkg_dir}/bf-pgsql-query.tmpfiles DESTINATION lib/tmpfiles.d RENAME bf-pgsql-query.conf)
# The config file holds the API token: 0640, its group set to the service's by
# the postinst script (the user does not exist when the package is built).
install(FILES ${bf_pkg_dir}/bf-pgsql-query.conf DESTINATION /etc/brackenfold
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/bf-pgsql-query)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bf-pgsql-query)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "bf-pgsql-query maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "passive query-monitoring agent for PostgreSQL")
set(CPACK_PACKAGE_DESCRIPTION
    "Captures the PostgreSQL client/server traffic with libpcap, decodes the v3 protocol and\n\
reports per-query metrics to the local aggregator. Runs as its own system user with\n\
only CAP_NET_RAW and CAP_NET_ADMIN.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the maintainer scripts need
# groupadd/useradd (passwd) and getent (libc-bin).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libc-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${bf_pkg_dir}/conffiles ${bf_pkg_dir}/postinst ${bf_pkg_dir}/prerm ${bf_pkg_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
