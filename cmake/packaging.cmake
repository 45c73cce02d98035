# The Debian package (make package, or cpack in the build directory), from the install rules, made
# to pass lintian: the documentation directory holds the changelog and a machine-readable copyright
# file made from LICENSE, the manual pages are compressed (man_page.cmake), and the demo cartridge
# is installed beside the font, so the package has something to play.

# The project has no mail address of its own: the placeholder is in the top-level domain kept for
# names that never resolve (.invalid), so it cannot reach anybody by mistake. Whoever builds a
# package to hand out sets their own address here.
set(VIRLOP_PACKAGE_CONTACT "VIRLOP developers <virlop@virlop.invalid>" CACHE STRING
    "The maintainer of the Debian package, as \"Name <address>\"")

# The demo cartridge, built by carts/ (absent without cc65, so optional).
install(FILES ${CMAKE_BINARY_DIR}/carts/demo.nes DESTINATION ${CMAKE_INSTALL_DATADIR}/virlop OPTIONAL)

# share/doc/virlop: changelog.gz (the package is native: its version has no Debian revision) and
# copyright in Debian's machine-readable format, its licence text LICENSE's own.
set(VIRLOP_DOC_OUT ${CMAKE_BINARY_DIR}/doc)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license_text}")
set(copyright_holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" license_body "${license_text}")
string(REGEX REPLACE "\n+$" "" license_body "${license_body}")
string(REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REPLACE "\n" "\n " license_body "${license_body}")
file(CONFIGURE OUTPUT ${VIRLOP_DOC_OUT}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: virlop

Files: *
Copyright: ${copyright_holders}
License: Expat
 ${license_body}
")
install(FILES ${VIRLOP_DOC_OUT}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(GZIP)
  add_custom_command(
    OUTPUT ${VIRLOP_DOC_OUT}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VIRLOP_DOC_OUT}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/cmake/debian/changelog ${VIRLOP_DOC_OUT}/changelog
    COMMAND ${GZIP} -9nf ${VIRLOP_DOC_OUT}/changelog
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(virlop_changelog ALL DEPENDS ${VIRLOP_DOC_OUT}/changelog.gz)
  install(FILES ${VIRLOP_DOC_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME virlop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NES emulator that keeps the machine's memory in files")
# Lines of the long description stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "VIRLOP runs mapper-0 NES cartridge images instruction by instruction
in a 640x480, 16-colour window beside diagnostic views, with a small debugger
and a cartridge chooser. The emulated machine's memory is kept in two files,
mapped shared, so other programs can watch and change a game as it runs.

virlop-run runs cartridges without a window, for tests and CI; virlop-mem
watches, reads and writes the memory of a running one; virlop-dap debugs a
cartridge and its ca65 sources from an editor. A demo cartridge is installed
in /usr/share/virlop.")
set(CPACK_PACKAGE_CONTACT "${VIRLOP_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian's section for emulators.
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
