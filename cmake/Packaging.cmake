# Installation layout beyond the programs, and the Debian package (cpack -G DEB).
#
#   <prefix>/sbin/ostiar, <prefix>/bin/ostiar-check, ostiar-dcu, ostiar-pki  (src/, tools/)
#   <prefix>/lib/systemd/system/ostiar.service
#   <prefix>/share/man/man8/ostiar.8.gz
#   the example configuration ostiar_conf.toml: /etc/ostiar when the prefix is /usr (the package),
#   <prefix>/etc/ostiar for any other prefix, so that a staged `cmake --install --prefix DIR`
#   never writes into the host's /etc. An existing ostiar_conf.toml is never overwritten.
#
# The package installs into /usr whatever prefix the build was configured with.

include(GNUInstallDirs)

set(OSTIAR_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH OSTIAR_PACKAGING_DIR)

install(FILES ${OSTIAR_PACKAGING_DIR}/ostiar.service DESTINATION lib/systemd/system)

# Debian ships manual pages compressed; -n keeps the time stamp out, so the package is repeatable.
find_program(OSTIAR_GZIP gzip REQUIRED)
set(OSTIAR_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/packaging/ostiar.8.gz)
add_custom_command(
  OUTPUT ${OSTIAR_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND ${OSTIAR_GZIP} -9n -c ${OSTIAR_PACKAGING_DIR}/ostiar.8 > ${OSTIAR_MAN_PAGE}
  DEPENDS ${OSTIAR_PACKAGING_DIR}/ostiar.8
  COMMENT "Compressing the manual page ostiar.8"
  VERBATIM)
add_custom_target(ostiar_man_page ALL DEPENDS ${OSTIAR_MAN_PAGE})
install(FILES ${OSTIAR_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The destination is decided when installing, when the prefix is known for sure (cpack installs
# with its own prefix).
install(CODE "set(ostiar_example_config \"${OSTIAR_PACKAGING_DIR}/ostiar_conf.toml\")")
install(CODE [[
  string(REGEX REPLACE "/+$" "" ostiar_prefix "${CMAKE_INSTALL_PREFIX}")
  if(ostiar_prefix STREQUAL "/usr")
    set(ostiar_config_dir "/etc/ostiar")
  else()
    set(ostiar_config_dir "${ostiar_prefix}/etc/ostiar")
  endif()
  if(EXISTS "$ENV{DESTDIR}${ostiar_config_dir}/ostiar_conf.toml")
    message(STATUS "Keeping: $ENV{DESTDIR}${ostiar_config_dir}/ostiar_conf.toml")
  else()
    file(INSTALL DESTINATION "${ostiar_config_dir}" TYPE FILE FILES "${ostiar_example_config}")
  endif()
]])

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostiar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ostiar")
set(CPACK_PACKAGE_CONTACT "ostiar maintainers <ostiar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "supervisor for the door control units (DCUs) of an access-control installation")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "ostiar serves the DCUs over HTTPS with TLS client certificates from the\n"
    "installation's own CA: heartbeats, card authorization and events. It reports\n"
    "a DCU that goes silent, and one that comes back, to the system log and by\n"
    "mail through the host's mail command.\n"
    "The package holds the service with its systemd unit, ostiar-check (checks\n"
    "the working directory before a start), ostiar-pki (the installation's\n"
    "certificates) and ostiar-dcu (a DCU simulator).")
# Installed with the prefix /usr into a DESTDIR staging tree, so the absolute /etc/ostiar lands in
# the package too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages (libssl3, libboost-json1.81.0, libnghttp2-14, ...) come from
# dpkg-shlibdeps (package dpkg-dev); the rest is what the scripts and the service run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, bsd-mailx | mailutils, openssl")
# The unit's sandbox lets no set-uid or set-gid MTA helper work; msmtp-mta needs none.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "msmtp-mta, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${OSTIAR_PACKAGING_DIR}/deb/conffiles
    ${OSTIAR_PACKAGING_DIR}/deb/postinst
    ${OSTIAR_PACKAGING_DIR}/deb/prerm
    ${OSTIAR_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
