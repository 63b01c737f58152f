# Included by the cross toolchain files, which set first:
#   CMAKE_SYSTEM_PROCESSOR
#   QD_CROSS_TRIPLE   Debian's cross toolchain prefix (<triple>-gcc, <triple>-g++)
#   QD_CROSS_QEMU     the qemu user emulator ctest runs the results under;
#                     unset for builds that only produce shared objects
#   QD_CROSS_LOADER   the target's dynamic loader as Debian's multiarch libc
#                     installs it (with QD_CROSS_QEMU)
#
# Libraries for the target come from two places: the cross toolchain's own
# tree (/usr/<triple>: libc, libstdc++) and Debian multiarch packages
# (/usr/lib/<triple>: libssl-dev, libcpp-httplib-dev, the tests' oracles).
# Debian's cross compiler already searches /usr/include, /usr/include/<triple>
# and /usr/lib/<triple>, so no sysroot is set; what must be kept out are the
# host's own libraries.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QD_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QD_CROSS_TRIPLE})
# Linked with lld, as the NDK links.
include(${CMAKE_CURRENT_LIST_DIR}/cross-lld.cmake)

# Target libraries are looked up in the multiarch directories only (the
# library architecture above); the host's programs stay usable.
set(CMAKE_FIND_ROOT_PATH /usr/${QD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if(NOT DEFINED QD_CROSS_QEMU)
  return()
endif()

# FindOpenSSL takes pkg-config's answer as a hint that wins over the search
# path; without this it would pick the host's x86-64 libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# qemu's -L prefix supplies the target's dynamic loader and libc. With
# Debian's multiarch libc6 for the target present (its libssl-dev brings it)
# that is the root itself: the loader and libc there match the multiarch
# libcrypto, and under qemu-arm a program linked against the cross
# toolchain's own libc copy crashes as soon as it creates a thread.
# Without it, the cross toolchain's tree; libraries it does not hold
# (libcrypto) are found in the multiarch directories.
if(EXISTS ${QD_CROSS_LOADER})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QD_CROSS_QEMU} -L /)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QD_CROSS_QEMU} -L /usr/${QD_CROSS_TRIPLE})
endif()
