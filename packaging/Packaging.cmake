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
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${bf_pkg_dir}/copyright DESTINATION share/doc/bf-pgsql-query)
# The Prometheus rules, the scrape example and the Grafana dashboard.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/contrib/ DESTINATION share/doc/bf-pgsql-query/examples)

# changelog.Debian.gz, compressed reproducibly (no name or time in the header).
set(bf_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${bf_changelog_gz}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
                   COMMAND gzip -9nc ${bf_pkg_dir}/changelog > ${bf_changelog_gz}
                   DEPENDS ${bf_pkg_dir}/changelog VERBATIM)

# Man pages, made from each program's --help and --version by help2man.
set(bf_programs bf-pgsql-query bf-pcap-dump bf-query-events bf-query-top bf-aggr-listen)
set(bf_man_bf-pgsql-query "passive query-monitoring agent for PostgreSQL")
set(bf_man_bf-pcap-dump "print the TCP segments of a capture as the agent decodes them")
set(bf_man_bf-query-events "print the statements of a capture or a device as JSON lines")
set(bf_man_bf-query-top "the statements of a PostgreSQL server that take the most time")
set(bf_man_bf-aggr-listen "print what the agent sends to its local aggregator")
find_program(HELP2MAN help2man)
set(bf_man_pages)
if(HELP2MAN)
  foreach(prog IN LISTS bf_programs)
    set(page ${CMAKE_BINARY_DIR}/packaging/man/${prog}.1)
    # The agent's listing must not take in a config file of the build host.
    set(help_option --help)
    if(prog STREQUAL bf-pgsql-query)
      set(help_option "-config-file= -help")
    endif()
    add_custom_command(OUTPUT ${page}.gz
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
                       COMMAND ${HELP2MAN} --no-info --section=1 --name=${bf_man_${prog}}
                               --help-option=${help_option} --version-option=--version --output=${page}
                               $<TARGET_FILE:${prog}>
                       COMMAND gzip -9nf ${page}
                       DEPENDS ${prog} VERBATIM)
    list(APPEND bf_man_pages ${page}.gz)
  endforeach()
  install(FILES ${bf_man_pages} DESTINATION share/man/man1)
else()
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh build installs it)")
endif()
add_custom_target(bf_package_docs ALL DEPENDS ${bf_changelog_gz} ${bf_man_pages})
install(FILES ${bf_changelog_gz} DESTINATION share/doc/bf-pgsql-query)
install(FILES ${bf_pkg_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME bf-pgsql-query)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bf-pgsql-query)
# The agent's version, with the Debian revision of its packaging.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "Brackenfold agent team <agents@brackenfold.com>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Brackenfold agent team <agents@brackenfold.com>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.brackenfold.com/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "passive query-monitoring agent for PostgreSQL")
set(CPACK_PACKAGE_DESCRIPTION
    "Captures the PostgreSQL client/server traffic with libpcap, decodes the v3\n\
protocol and turns every statement into per-statement metrics: served to\n\
Prometheus (standalone, the default), or sent to the local aggregator and the\n\
Brackenfold service. It never logs in to the database. Runs as its own system\n\
user with only CAP_NET_RAW and CAP_NET_ADMIN.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the maintainer scripts need
# groupadd/useradd (passwd) and getent (libc-bin, essential: not listed).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${bf_pkg_dir}/conffiles ${bf_pkg_dir}/postinst ${bf_pkg_dir}/prerm ${bf_pkg_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
