# Cross build for 32-bit ARM (Debian armhf) with Debian's cross toolchain
# (crossbuild-essential-armhf):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# The target's libraries (GTK 2, GoogleTest) come either from a folder of
# unpacked armhf packages, given as TERVANE_ARMHF_SYSROOT (tools/check-armhf
# makes one), or, without it, from the machine's own multiarch folders
# (dpkg --add-architecture armhf and the :armhf dev packages). Programs built
# here run through qemu-arm-static, so CTest runs the tests under emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(TERVANE_DEB_ARCHITECTURE armhf)
# Debian's library folder for the target, which GNUInstallDirs would choose
# only if the sysroot held /etc/debian_version.
set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/arm-linux-gnueabihf)")

# The toolchain file is read again for every compiler check, where only the
# environment and the variables named here survive.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TERVANE_ARMHF_SYSROOT)
if(NOT TERVANE_ARMHF_SYSROOT AND DEFINED ENV{TERVANE_ARMHF_SYSROOT})
  set(TERVANE_ARMHF_SYSROOT "$ENV{TERVANE_ARMHF_SYSROOT}")
endif()
set(TERVANE_ARMHF_SYSROOT "${TERVANE_ARMHF_SYSROOT}" CACHE PATH "Unpacked armhf packages to build against (empty: the machine's multiarch folders)")

if(TERVANE_ARMHF_SYSROOT)
  set(CMAKE_SYSROOT "${TERVANE_ARMHF_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${TERVANE_ARMHF_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TERVANE_ARMHF_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
    "${TERVANE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${TERVANE_ARMHF_SYSROOT}/usr/share/pkgconfig")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L "${TERVANE_ARMHF_SYSROOT}")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
endif()
