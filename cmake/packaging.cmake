# The Debian package (make package, or cpack in the build directory), from the install rules.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME virlop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NES emulator that keeps the machine's memory in files")
set(CPACK_PACKAGE_DESCRIPTION "VIRLOP runs mapper-0 NES cartridge images instruction by instruction \
in a 640x480, 16-colour window beside diagnostic views, with a small debugger and a cartridge \
chooser. virlop-run runs cartridges without a window; virlop-mem watches, reads and writes the \
memory of a running one; virlop-dap debugs a cartridge and its ca65 sources from an editor.")
set(CPACK_PACKAGE_CONTACT "VIRLOP developers <virlop@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
