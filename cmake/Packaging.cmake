# The Debian package of the whole: the terminal with its menu entry and icon,
# the library and what building against it needs. Build it with
# `cpack -G DEB` in a build folder configured with CMAKE_INSTALL_PREFIX=/usr.
set(CPACK_PACKAGE_NAME tervane)
set(CPACK_PACKAGE_VENDOR "Tervane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Serial-port library for Linux and a small GTK 2 serial terminal")
set(CPACK_PACKAGE_DESCRIPTION
  "Tervane is a C++ library for serial ports on Linux (opening under a lock file, \
line settings, time-limited reads of lines and counted data, framed blocks, a modem \
dialogue, port listing) and a desktop terminal built on it.")
set(CPACK_PACKAGE_CONTACT "Tervane developers <tervane@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The dependencies come from the linked libraries; the shlibs file and the
# ldconfig trigger make the shipped library known to the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps asks the machine's own package database, which does not
  # hold the target's libraries: the cross build is given its dependencies
  # (tools/check-armhf reads them from the target packages' shlibs files).
  set(TERVANE_DEB_DEPENDS "" CACHE STRING "Depends of the Debian package of a cross build")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TERVANE_DEB_DEPENDS}")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TERVANE_DEB_ARCHITECTURE})
endif()

include(CPack)
