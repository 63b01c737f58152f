# Cross build for 32-bit ARM (EABI, hard float) with Debian's
# g++-arm-linux-gnueabihf; ctest runs the results under qemu-arm. The
# target's OpenSSL oracle is libssl-dev:armhf. What the settings are for:
# cmake/cross-gnu.cmake.
#
#   cmake -S . -B build/arm -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DQD_GTEST_FROM_SOURCE=ON
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QD_CROSS_TRIPLE arm-linux-gnueabihf)
set(QD_CROSS_QEMU qemu-arm)
set(QD_CROSS_LOADER /lib/ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/cross-gnu.cmake)
