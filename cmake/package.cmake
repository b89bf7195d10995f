# Debian packages: `cpack -G DEB` in a build folder writes two packages from
# the one build, each installable, upgradable and purgeable alone:
#
#   printer-driver-kqpjl  the CUPS driver: the filters in CUPS's filter
#                         folder, the PPD in its model folder, kqholdkey and
#                         its manual page;
#   kqpjl-app             the printer application: the program, its systemd
#                         unit, its manual page and the system user of the
#                         service (made by its postinst, removed on purge).
#
# Each has the README, the copyright file and the changelog Debian wants
# under /usr/share/doc/PACKAGE.  The programs are stripped as dh_strip does
# it.  The runtime libraries (libcups2, libqpdf, libpappl, the C and C++
# libraries) are found by dpkg-shlibdeps; the driver names the scheduler
# that runs its filters (cups-daemon), the distribution's filters its PPD
# routes text and images through (cups-filters) and Ghostscript, which
# kqpspjl runs; the application names Ghostscript and adduser, and
# recommends avahi-daemon, through which phones find its printers.  Both
# replace the single package kqpjl of 1.0.0.  The maintainer scripts of the
# application (cmake/package/app/postinst, prerm, postrm) register its unit
# and make its user; a purge removes the user and everything the application
# kept.  The driver's prerm (cmake/package/driver/prerm) names the CUPS
# queues that still use it.  tests/package installs and purges the packages.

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

foreach(_kq_component driver app)
  set(_kq_package_driver printer-driver-kqpjl)
  set(_kq_package_app kqpjl-app)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/copyright
                ${KQ_CHANGELOG_GZ} ${CMAKE_CURRENT_SOURCE_DIR}/README.md
          DESTINATION share/doc/${_kq_package_${_kq_component}}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${_kq_component})
endforeach()

# CPack strips the installed programs of their symbols (CPACK_STRIP_FILES);
# the compiler's .comment and the old .note section go too, as dh_strip
# removes them.
set(_kq_strip_code [[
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
foreach(_kq_component driver app)
  install(CODE "set(_kq_strip \"${CMAKE_STRIP}\")" COMPONENT ${_kq_component})
  install(CODE "${_kq_strip_code}" COMPONENT ${_kq_component})
endforeach()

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
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL driver app)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE kqpjl)

set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME printer-driver-kqpjl)
set(CPACK_COMPONENT_DRIVER_DESCRIPTION
"CUPS driver for PDF printers that take a PJL job envelope
Three CUPS filters and a PPD for a network printer that prints PDF
documents wrapped in a PJL job: kqpdfpjl wraps a PDF, kqpspjl converts
PostScript with Ghostscript first, and pdftopdfkq passes a document on
unchanged.  The job's paper size, layout, quality, duplex, tray, colour,
copies, stapling, punching and held (secure or sample) jobs reach the
printer as PJL commands.  kqholdkey encodes the PIN of a secure job.")
set(CPACK_DEBIAN_DRIVER_PACKAGE_DEPENDS "cups-daemon, cups-filters, ghostscript")
# cups (the print server) has the cups-driverd that lists the PPD for
# lpadmin -m and lpinfo -m.
set(CPACK_DEBIAN_DRIVER_PACKAGE_RECOMMENDS "cups")
set(CPACK_DEBIAN_DRIVER_PACKAGE_ENHANCES "cups")
# Its prerm names the queues that still use the driver.
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/driver/prerm)
set(CPACK_DEBIAN_DRIVER_PACKAGE_BREAKS "kqpjl (<< 1.1.0)")
set(CPACK_DEBIAN_DRIVER_PACKAGE_REPLACES "kqpjl (<< 1.1.0)")

set(CPACK_DEBIAN_APP_PACKAGE_NAME kqpjl-app)
set(CPACK_COMPONENT_APP_DESCRIPTION
"IPP Everywhere printer application for PDF printers with a PJL envelope
kqpjl-app presents a network printer that prints PDF documents wrapped in
a PJL job as a driverless IPP Everywhere printer, so that phones, laptops
and CUPS servers (lpadmin -m everywhere) print to it without a driver.
It runs as a systemd service under a system user of its own (not enabled
on install) and sends every job as the envelope of the printer-driver-kqpjl
filters.")
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "ghostscript, adduser")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_DEBIAN_APP_PACKAGE_BREAKS "kqpjl (<< 1.1.0)")
set(CPACK_DEBIAN_APP_PACKAGE_REPLACES "kqpjl (<< 1.1.0)")
set(CPACK_DEBIAN_APP_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/app/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/app/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package/app/postrm)
include(CPack)
