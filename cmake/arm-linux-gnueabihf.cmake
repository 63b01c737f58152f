# Cross build for 32-bit ARM (EABI, hard float) with Debian's
# g++-arm-linux-gnueabihf; ctest runs the results under qemu-arm.
#
#   cmake -S . -B build/arm -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DQD_GTEST_FROM_SOURCE=ON
#
# Libraries for the target come from two places: the cross toolchain's own
# tree (/usr/arm-linux-gnueabihf: libc, libstdc++) and Debian multiarch
# packages (/usr/lib/arm-linux-gnueabihf: libssl-dev:armhf, the tests'
# OpenSSL oracle). Debian's cross compiler already searches /usr/include,
# /usr/include/arm-linux-gnueabihf and /usr/lib/arm-linux-gnueabihf, so no
# sysroot is set; what must be kept out are the host's own libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QD_CROSS_TRIPLE arm-linux-gnueabihf)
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

# FindOpenSSL takes pkg-config's answer as a hint that wins over the search
# path; without this it would pick the host's x86-64 libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# qemu's -L prefix supplies the target's dynamic loader and libc. With
# Debian's multiarch libc6:armhf present (libssl-dev:armhf brings it) that
# is the root itself: the loader and libc there match the multiarch
# libcrypto, and under this emulator a program linked against the cross
# toolchain's own libc copy crashes as soon as it creates a thread.
# Without it, the cross toolchain's tree; libraries it does not hold
# (libcrypto) are found in the multiarch directories.
if(EXISTS /lib/ld-linux-armhf.so.3)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${QD_CROSS_TRIPLE})
endif()
