# The Debian packages: kestralux-network-test (the tool) and
# kestralux-test-server (the server with its systemd unit and
# /etc/default file), each with a man page made from the program's own -h
# text, so the page lists exactly the flags the program takes. `cpack` in the
# build directory writes both .deb files (scripts/release-debian).
# Included for non-Windows builds once both program targets exist.

set(kx_pkg_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(kx_pkg_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kx_pkg_out}/man)

# The package's version is the one the programs print.
set(kx_deb_version "${KESTRALUX_VERSION}")
if(kx_deb_version STREQUAL "")
  set(kx_deb_version "${PROJECT_VERSION}")
endif()
# The changelog's latest entry names the version it describes; a release
# with a new version needs its entry.
file(STRINGS ${kx_pkg_src}/debian/changelog kx_changelog_head LIMIT_COUNT 1)
string(REGEX REPLACE "^[^ ]+ \\(([^)]+)\\).*" "\\1" kx_changelog_version "${kx_changelog_head}")
if(NOT kx_changelog_version STREQUAL kx_deb_version)
  message(WARNING "packaging/debian/changelog is at ${kx_changelog_version}, the programs at "
                  "${kx_deb_version}: add a changelog entry before packaging")
endif()

# --- Man pages ---------------------------------------------------------------

find_program(KX_HELP2MAN help2man)
find_program(KX_GZIP gzip)
set(kx_man_pages)
if(KX_HELP2MAN AND KX_GZIP)
  # help2man names the page after the program it runs: it runs a link to the
  # shim under the program's name, and the shim runs the real program.
  file(MAKE_DIRECTORY ${kx_pkg_out}/man/shim)
  # Section and NAME line of each page.
  set(kx_man_kestralux-network-test 1
      "test whether an office network passes SIP unchanged and carries call audio")
  # Section 8: an operator's daemon, run by its systemd unit.
  set(kx_man_kestralux-test-server 8
      "SIP and media responder for the Kestralux network test")
  foreach(program kestralux-network-test kestralux-test-server)
    list(GET kx_man_${program} 0 section)
    list(GET kx_man_${program} 1 summary)
    set(shim ${kx_pkg_out}/man/shim/${program})
    file(CREATE_LINK ${kx_pkg_src}/man/help2man-shim ${shim} SYMBOLIC)
    configure_file(${kx_pkg_src}/man/${program}.h2m.in ${kx_pkg_out}/man/${program}.h2m @ONLY)
    set(page ${kx_pkg_out}/man/${program}.${section})
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E env KX_MAN_PROGRAM=$<TARGET_FILE:${program}>
              ${KX_HELP2MAN} --no-discard-stderr --help-option=-h --version-option=-version
              --no-info --section=${section} --name=${summary}
              --include=${kx_pkg_out}/man/${program}.h2m --output=${page} ${shim}
      # -n: no name or time stamp in the header, so an unchanged page is the
      # same file; -9 is what Debian's tools use.
      COMMAND ${KX_GZIP} -9nf ${page}
      DEPENDS ${program} ${kx_pkg_src}/man/help2man-shim ${kx_pkg_out}/man/${program}.h2m
      COMMENT "Man page ${program}(${section})"
      VERBATIM)
    list(APPEND kx_man_pages ${page}.gz)
    set(kx_man_page_${program} ${page}.gz)
  endforeach()
  add_custom_target(man-pages ALL DEPENDS ${kx_man_pages})
else()
  message(STATUS "help2man or gzip not found: no man pages (apt-get install help2man)")
endif()

# --- Files of the packages ---------------------------------------------------

# Debian keeps a package's documentation in /usr/share/doc/<package>: its
# copyright and, for a package versioned without a Debian revision (built
# here, from our own tree), its changelog as changelog.gz.
if(KX_GZIP)
  add_custom_command(
    OUTPUT ${kx_pkg_out}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${kx_pkg_src}/debian/changelog ${kx_pkg_out}/changelog
    COMMAND ${KX_GZIP} -9nf ${kx_pkg_out}/changelog
    DEPENDS ${kx_pkg_src}/debian/changelog
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
  add_custom_target(debian-changelog ALL DEPENDS ${kx_pkg_out}/changelog.gz)
endif()

include(GNUInstallDirs)
set(kx_components tool server)
set(kx_package_tool kestralux-network-test)
set(kx_package_server kestralux-test-server)
foreach(component IN LISTS kx_components)
  set(program ${kx_package_${component}})
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  # A stripped install (as cpack does it) also drops the compiler's notes,
  # which only take room, as Debian's own packages do.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
  if(kx_man_page_${program})
    list(GET kx_man_${program} 0 section)
    install(FILES ${kx_man_page_${program}} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
  endif()
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${program})
  install(FILES ${kx_pkg_src}/debian/copyright DESTINATION ${doc} COMPONENT ${component})
  if(KX_GZIP)
    install(FILES ${kx_pkg_out}/changelog.gz DESTINATION ${doc} COMPONENT ${component})
  endif()
endforeach()

# The operator's guide, which the server's man page points to. Uncompressed,
# so that it reads as it is at the path the man page gives.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/operating.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kx_package_server} COMPONENT server)

# The alerting rules with their tests and the dashboard, which the guide
# describes: outside /usr/share/doc, which a system may leave out, since a
# Prometheus on the same host may name the rules file where it is.
install(FILES ${kx_pkg_src}/monitoring/kestralux-test-server.rules.yml
              ${kx_pkg_src}/monitoring/kestralux-test-server.rules.test.yml
              ${kx_pkg_src}/monitoring/kestralux-test-server.dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${kx_package_server} COMPONENT server)

# How the report's call score is worked out, beside the tool it explains.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/call-score.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kx_package_tool} COMPONENT tool)

# Outside the prefix: these places are fixed by Debian and systemd, not by
# where the programs go.
install(FILES ${kx_pkg_src}/kestralux-test-server.default DESTINATION /etc/default
        RENAME kestralux-test-server COMPONENT server)
install(FILES ${kx_pkg_src}/systemd/kestralux-test-server.service
        DESTINATION /usr/lib/systemd/system COMPONENT server)

# --- CPack -------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestralux-network-test)
set(CPACK_PACKAGE_VENDOR Kestralux)
set(CPACK_PACKAGE_VERSION ${kx_deb_version})
set(CPACK_PACKAGE_CONTACT "Kestralux <nettest@kestralux.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://nettest.kestralux.example/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${kx_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
# Directories CPack makes itself get 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts keep the modes given here (0755) instead of CPack's own.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kestralux-network-test)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "test whether an office network is fit for SIP telephony
Run inside the network where the desk phones sit, the Kestralux network test
answers two questions against the service's test server: does SIP signalling
cross the network unchanged, and can the network carry call audio?

The SIP test catches routers with a SIP ALG, firewalls with SIP inspection
and SIP proxies that rewrite or answer SIP. The media test streams 50 packets
a second both ways and measures loss, round trip, jitter, burst loss,
reordering and duplicates. The report, as text or JSON, explains each finding
and what to change.")

set(kx_server_scripts ${kx_pkg_src}/debian/kestralux-test-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kestralux-test-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${kx_server_scripts}/conffiles ${kx_server_scripts}/postinst ${kx_server_scripts}/prerm
    ${kx_server_scripts}/postrm)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "test server for the Kestralux network test
The SIP and media responder that the Kestralux network test runs against: it
echoes each SIP probe with a record of what arrived on the standard and
alternate SIP ports, and echoes the test's media stream.

It is built to face the internet: replies are never larger than what caused
them, sessions are limited in number, rate and length, and memory is bounded.
The package runs it as a sandboxed systemd service under a dynamic user, with
its options in /etc/default/kestralux-test-server and Prometheus counters in
/run/kestralux-test-server/metrics.prom.")

include(CPack)
