# Installation layout beyond the programs, and the Debian package (cpack -G DEB).
#
#   <prefix>/sbin/ostiar, <prefix>/bin/ostiar-check, ostiar-dcu, ostiar-pki  (src/, tools/)
#   <prefix>/lib/systemd/system/ostiar.service
#   <prefix>/share/man/man8/ostiar.8.gz, man1/<each tool>.1.gz
#   <prefix>/share/doc/ostiar/copyright, changelog.Debian.gz, examples/prometheus-rules.yml,
#   examples/keepalived.conf and examples/ostiar-ntfy
#   <prefix>/share/ostiar/mailrc, <prefix>/libexec/ostiar/sendmail: mail from inside the unit
#   the configuration files ostiar_conf.toml and msmtprc: /etc/ostiar when the prefix is /usr (the
#   package), <prefix>/etc/ostiar for any other prefix, so that a staged `cmake --install --prefix
#   DIR` never writes into the host's /etc. An existing file there is never overwritten.
#
# The package installs into /usr whatever prefix the build was configured with.

include(GNUInstallDirs)

set(OSTIAR_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH OSTIAR_PACKAGING_DIR)
set(OSTIAR_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)

install(FILES ${OSTIAR_PACKAGING_DIR}/ostiar.service DESTINATION lib/systemd/system)

# `mail` under the unit's sandbox: MAILRC points at mailrc, which names the sendmail wrapper.
install(FILES ${OSTIAR_PACKAGING_DIR}/mail/mailrc DESTINATION ${CMAKE_INSTALL_DATADIR}/ostiar)
install(PROGRAMS ${OSTIAR_PACKAGING_DIR}/mail/sendmail
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/ostiar)

# Debian ships manual pages and changelogs compressed; -n keeps the time stamp out, so the
# package is repeatable.
find_program(OSTIAR_GZIP gzip REQUIRED)
set(OSTIAR_COMPRESSED_DOCS)
# ostiar_compress(SOURCE NAME DESTINATION): SOURCE compressed as NAME.gz, installed there.
function(ostiar_compress source name destination)
  set(output ${OSTIAR_GENERATED_DIR}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTIAR_GENERATED_DIR}
    COMMAND ${OSTIAR_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  install(FILES ${output} DESTINATION ${destination})
  set(OSTIAR_COMPRESSED_DOCS ${OSTIAR_COMPRESSED_DOCS} ${output} PARENT_SCOPE)
endfunction()

ostiar_compress(${OSTIAR_PACKAGING_DIR}/man/ostiar.8 ostiar.8 ${CMAKE_INSTALL_MANDIR}/man8)
ostiar_compress(${OSTIAR_PACKAGING_DIR}/man/ostiar-access.5 ostiar-access.5
                ${CMAKE_INSTALL_MANDIR}/man5)
foreach(tool IN ITEMS ostiar-audit ostiar-cards ostiar-check ostiar-dcu ostiar-pki ostiar-status)
  ostiar_compress(${OSTIAR_PACKAGING_DIR}/man/${tool}.1 ${tool}.1 ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
ostiar_compress(${OSTIAR_PACKAGING_DIR}/doc/changelog.Debian changelog.Debian
                ${CMAKE_INSTALL_DOCDIR})
add_custom_target(ostiar_compressed_docs ALL DEPENDS ${OSTIAR_COMPRESSED_DOCS})
install(FILES ${OSTIAR_PACKAGING_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Examples to copy, not files the package uses: the alerting rules for Prometheus and the standby
# pair's address manager.
install(FILES ${OSTIAR_PACKAGING_DIR}/examples/prometheus-rules.yml
              ${OSTIAR_PACKAGING_DIR}/examples/keepalived.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${OSTIAR_PACKAGING_DIR}/examples/ostiar-ntfy
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The destination is decided when installing, when the prefix is known for sure (cpack installs
# with its own prefix).
install(CODE "set(ostiar_config_files \"${OSTIAR_PACKAGING_DIR}/ostiar_conf.toml;${OSTIAR_PACKAGING_DIR}/mail/msmtprc\")")
install(CODE [[
  string(REGEX REPLACE "/+$" "" ostiar_prefix "${CMAKE_INSTALL_PREFIX}")
  if(ostiar_prefix STREQUAL "/usr")
    set(ostiar_config_dir "/etc/ostiar")
  else()
    set(ostiar_config_dir "${ostiar_prefix}/etc/ostiar")
  endif()
  foreach(ostiar_file IN LISTS ostiar_config_files)
    cmake_path(GET ostiar_file FILENAME ostiar_name)
    if(EXISTS "$ENV{DESTDIR}${ostiar_config_dir}/${ostiar_name}")
      message(STATUS "Keeping: $ENV{DESTDIR}${ostiar_config_dir}/${ostiar_name}")
    else()
      file(INSTALL DESTINATION "${ostiar_config_dir}" TYPE FILE FILES "${ostiar_file}")
    endif()
  endforeach()
]])

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostiar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ostiar")
set(CPACK_PACKAGE_CONTACT "ostiar developers <dev@ostiar.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "supervisor for the door control units (DCUs) of an access-control installation")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "ostiar serves the DCUs over HTTPS with TLS client certificates from the\n"
    "installation's own CA: heartbeats, card authorization and events. It reports\n"
    "a DCU that goes silent, and one that comes back, to the system log and by\n"
    "mail, which its sandboxed unit hands to the host's MTA on 127.0.0.1:25.\n"
    "The package holds the service with its systemd unit, ostiar-check (checks\n"
    "the working directory before a start), ostiar-pki (the installation's\n"
    "certificates), ostiar-status (which DCUs are up) and ostiar-dcu (a DCU\n"
    "simulator).")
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
# Mail: the unit makes bsd-mailx's `mail` hand messages to msmtp, which needs no privilege
# inside the sandbox and relays to the host's MTA on 127.0.0.1:25; bsd-mailx brings Debian's
# default MTA (exim4), which listens there. Not msmtp-mta: it would replace that MTA, and with it
# the queue that keeps mail while the next hop is down.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, bsd-mailx, msmtp, openssl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "curl, jq, keepalived")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${OSTIAR_PACKAGING_DIR}/deb/conffiles
    ${OSTIAR_PACKAGING_DIR}/deb/postinst
    ${OSTIAR_PACKAGING_DIR}/deb/prerm
    ${OSTIAR_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
