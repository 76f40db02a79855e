# The Debian package of the static agent: `cmake --build <dir> --target qb_package_files` then
# `cpack --config <dir>/CPackConfig.cmake` in a release build directory (scripts/package-check
# does both). Paths are absolute in the package, so everything installs relative to "/".

set(QB_DEB_VERSION "${PROJECT_VERSION}-1")
set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_gen ${PROJECT_BINARY_DIR}/packaging)

configure_file(${pkg_src}/debian/changelog.in ${pkg_gen}/changelog.Debian @ONLY)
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
install(TARGETS qb-docdb-query RUNTIME DESTINATION usr/bin)
install(FILES ${pkg_gen}/qb-docdb-query.8.gz DESTINATION usr/share/man/man8)
install(FILES ${pkg_src}/debian/copyright ${pkg_gen}/changelog.Debian.gz DESTINATION ${doc})
install(FILES ${pkg_src}/examples/qb-docdb-query.env ${pkg_src}/examples/global.conf
        DESTINATION ${doc}/examples)
install(FILES ${pkg_src}/systemd/qb-docdb-query.service ${pkg_src}/systemd/qb-docdb-query@.service
        DESTINATION lib/systemd/system)
install(FILES ${pkg_src}/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME qb-docdb-query)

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
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
