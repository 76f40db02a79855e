# The Debian package and the RPM of the static agent: `cmake --build <dir> --target
# qb_package_files`, then `cpack --config <dir>/CPackConfig.cmake` (the .deb) or `cpack -G RPM
# --config <dir>/CPackConfig.cmake` in a release build directory (scripts/package-check and
# scripts/rpm-check do both). Paths are absolute in the packages, so everything installs
# relative to "/".
#
# Both packages hold the same things; only where a distribution family wants them differs. The
# install rules are split into components: `common` goes in both, `deb` and `rpm` only in their
# own package (packaging/cpack-per-generator.cmake picks them when CPack runs).

set(QB_DEB_VERSION "${PROJECT_VERSION}-1")
set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_gen ${PROJECT_BINARY_DIR}/packaging)

configure_file(${pkg_src}/debian/changelog.in ${pkg_gen}/changelog.Debian @ONLY)
configure_file(${pkg_src}/rpm/changelog.in ${pkg_gen}/changelog.rpm @ONLY)
# gzip -n: no name or time stamp inside, so the same sources give the same package.
add_custom_command(
  OUTPUT ${pkg_gen}/qb-docdb-query.8.gz ${pkg_gen}/changelog.Debian.gz
  COMMAND gzip -9n -c ${pkg_src}/qb-docdb-query.8 > ${pkg_gen}/qb-docdb-query.8.gz
  COMMAND gzip -9n -c ${pkg_gen}/changelog.Debian > ${pkg_gen}/changelog.Debian.gz
  DEPENDS ${pkg_src}/qb-docdb-query.8 ${pkg_gen}/changelog.Debian
  VERBATIM)
add_custom_target(qb_package_files
  DEPENDS qb-docdb-query ${pkg_gen}/qb-docdb-query.8.gz ${pkg_gen}/changelog.Debian.gz)

set(doc usr/share/doc/qb-docdb-query)
set(units ${pkg_src}/systemd/qb-docdb-query.service ${pkg_src}/systemd/qb-docdb-query@.service)
install(TARGETS qb-docdb-query RUNTIME DESTINATION usr/bin COMPONENT common)
install(FILES ${pkg_gen}/qb-docdb-query.8.gz DESTINATION usr/share/man/man8 COMPONENT common)
install(FILES ${pkg_src}/examples/qb-docdb-query.env ${pkg_src}/examples/global.conf
        DESTINATION ${doc}/examples COMPONENT common)
# Debian: the licence in the machine-readable copyright file, units where debhelper puts them.
install(FILES ${pkg_src}/debian/copyright ${pkg_gen}/changelog.Debian.gz DESTINATION ${doc}
        COMPONENT deb)
install(FILES ${units} DESTINATION lib/systemd/system COMPONENT deb)
install(FILES ${pkg_src}/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME qb-docdb-query COMPONENT deb)
# RPM: the licence text under /usr/share/licenses (what %license does), units in %_unitdir.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION usr/share/licenses/qb-docdb-query
        COMPONENT rpm)
install(FILES ${units} DESTINATION usr/lib/systemd/system COMPONENT rpm)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qb-docdb-query)
set(CPACK_PACKAGE_VENDOR Quorbit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorbit's DocumentDB query agent")
# The synopsis is the summary above; this is the extended description under it, one string.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "The per-host agent of Quorbit's database-monitoring service: a long-lived\n"
       "daemon, one per monitored host ID, that checks in with the service's HTTPS\n"
       "API and sends its own telemetry to the local qb-aggregator. The package\n"
       "holds the static agent, its man page, an example configuration and systemd\n"
       "units for one instance per host ID.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorbit Packaging <packaging@quorbit.com>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.quorbit.com/")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The agent's architecture, not the build machine's, which is what CPack asks dpkg for otherwise.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# Fully static: it depends on no shared library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_src}/debian/postinst ${pkg_src}/debian/prerm ${pkg_src}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# The RPM. Its architecture is the target's, not the build machine's, so a cross build makes an
# aarch64 package.
set(CPACK_RPM_PACKAGE_NAME qb-docdb-query)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL "https://www.quorbit.com/")
set(CPACK_RPM_PACKAGE_VENDOR Quorbit)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${pkg_gen}/changelog.rpm)
# Static: no library to require. rpm still requires the scriptlets' shell, which every RPM
# system has.
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
# The binary goes in as built (its symbol table names the self-profiler's frames): no strip, no
# debuginfo sub-package, no build-id links under /usr/lib/.build-id. The packager tag names who
# answers for the package, as the Debian package's maintainer field does.
string(CONCAT CPACK_RPM_SPEC_MORE_DEFINE
       "%define __strip /bin/true\n%define _build_id_links none\n%define debug_package %{nil}\n"
       "%define packager ${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
set(CPACK_RPM_PACKAGE_REQUIRES_POST "/bin/sh")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${pkg_src}/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${pkg_src}/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${pkg_src}/rpm/postun)
set(CPACK_RPM_POST_TRANS_SCRIPT_FILE ${pkg_src}/rpm/posttrans)
# Directories of the file system's own layout belong to the filesystem package, not to us.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/lib/systemd /usr/lib/systemd/system /usr/share/licenses /usr/share/man
    /usr/share/man/man8 /usr/share/doc)
set(CPACK_RPM_DEFAULT_DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_QB_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-per-generator.cmake)
include(CPack)
