# Cross build for 64-bit ARM with Debian's g++-aarch64-linux-gnu, the tested
# stand-in for Android's arm64-v8a; ctest runs the results under
# qemu-aarch64. The 64-bit shared objects are linked for 16 KB pages by the
# project itself (CMakeLists.txt, QD_MAX_PAGE_SIZE). The tests' oracles are
# libssl-dev:arm64 and libcpp-httplib-dev:arm64. What the settings are for:
# cmake/cross-gnu.cmake.
#
#   cmake -S . -B build/aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DQD_GTEST_FROM_SOURCE=ON
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QD_CROSS_TRIPLE aarch64-linux-gnu)
set(QD_CROSS_QEMU qemu-aarch64)
set(QD_CROSS_LOADER /lib/ld-linux-aarch64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/cross-gnu.cmake)
