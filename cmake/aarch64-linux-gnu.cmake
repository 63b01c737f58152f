# Cross build for 64-bit ARM with Debian's g++-aarch64-linux-gnu, the tested
# stand-in for Android's arm64-v8a; ctest runs the results under
# qemu-aarch64. The 64-bit shared objects are linked for 16 KB pages by the
# project itself (CMakeLists.txt, QD_MAX_PAGE_SIZE).
#
#   cmake -S . -B build/aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DQD_GTEST_FROM_SOURCE=ON
#
# The same layout as cmake/arm-linux-gnueabihf.cmake: the cross toolchain's
# tree (/usr/aarch64-linux-gnu: libc, libstdc++) and Debian multiarch
# packages (/usr/lib/aarch64-linux-gnu: libssl-dev:arm64 and
# libcpp-httplib-dev:arm64, the tests' oracles). No sysroot; the host's own
# libraries are kept out.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QD_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QD_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QD_CROSS_TRIPLE})
# Linked with lld, as the NDK links.
include(${CMAKE_CURRENT_LIST_DIR}/cross-lld.cmake)

set(CMAKE_FIND_ROOT_PATH /usr/${QD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# FindOpenSSL takes pkg-config's answer as a hint that wins over the search
# path; without this it would pick the host's x86-64 libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# qemu's -L prefix: the root when Debian's multiarch libc6:arm64 is there
# (its loader and libc match the multiarch libcrypto), else the cross
# toolchain's tree.
if(EXISTS /lib/ld-linux-aarch64.so.1)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${QD_CROSS_TRIPLE})
endif()
