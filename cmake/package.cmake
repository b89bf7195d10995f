# Debian package of the driver: `cpack -G DEB` in a build folder writes
# kqpjl_<version>_<arch>.deb with the filters in CUPS's filter folder, the
# PPD in its model folder, kqholdkey (and the printer application with its
# systemd unit) in /usr, the manual pages (man/) under /usr/share/man, and
# the README, the copyright file and the changelog Debian wants under
# /usr/share/doc/kqpjl.  The programs are stripped as dh_strip does it.  The runtime
# dependencies of the programs (libcups2, libqpdf, the C and C++ libraries)
# are found by dpkg-shlibdeps; Ghostscript, which kqpspjl runs, and adduser,
# with which postinst makes the service's system user, are named.  The
# maintainer scripts (cmake/package/postinst, prerm, postrm) register the
# printer application's systemd unit and make its user; a purge removes the
# user and everything the application kept.  tests/package installs and
# purges the package.

set(KQ_DOC_DIR share/doc/kqpjl)
set(KQ_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

# Debian wants the changelog compressed with gzip -9n (no name, no time).
find_program(KQ_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${KQ_CHANGELOG_GZ}
  COMMAND ${KQ_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/changelog
          > ${KQ_CHANGELOG_GZ}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(kq_changelog ALL DEPENDS ${KQ_CHANGELOG_GZ})

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/copyright
              ${KQ_CHANGELOG_GZ} ${CMAKE_CURRENT_SOURCE_DIR}/README.md
        DESTINATION ${KQ_DOC_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# CPack strips the installed programs of their symbols (CPACK_STRIP_FILES);
# the compiler's .comment and the old .note section go too, as dh_strip
# removes them.
install(CODE "set(_kq_strip \"${CMAKE_STRIP}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(_name IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      set(_file "$ENV{DESTDIR}${_name}")
      if(NOT IS_SYMLINK "${_file}" AND EXISTS "${_file}")
        file(READ "${_file}" _magic LIMIT 4 HEX)
        if(_magic STREQUAL "7f454c46")
          execute_process(COMMAND "${_kq_strip}" --remove-section=.comment
                                  --remove-section=.note "${_file}"
                          RESULT_VARIABLE _status)
          if(NOT _status EQUAL 0)
            message(FATAL_ERROR "Unable to strip ${_file}")
          endif()
        endif()
      endif()
    endforeach()
  endif()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kqpjl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kqpjl authors")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "kqpjl maintainers <maintainers@users.noreply.c-seed-305b1bcc.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CUPS driver for PDF printers that take a PJL job envelope")
# CPack writes the summary as the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Three CUPS filters and a PPD for a network printer that prints PDF
documents wrapped in a PJL job: kqpdfpjl wraps a PDF, kqpspjl converts
PostScript with Ghostscript first, and pdftopdfkq passes a document on
unchanged.  The job's paper size, layout, quality, duplex, tray, colour,
copies, stapling, punching and held (secure or sample) jobs reach the
printer as PJL commands.  kqholdkey encodes the PIN of a secure job.
kqpjl-app presents the printer as a driverless IPP Everywhere printer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ghostscript, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_ENHANCES "cups")
include(CPack)
