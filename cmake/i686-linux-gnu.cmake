# Cross build for 32-bit x86 with Debian's g++-i686-linux-gnu: the stand-in
# for Android's x86 (emulator) ABI, built for its shared objects and their
# sizes only. The tests are not built for it: the record layout tables have
# no column for i386, where 64-bit integers are 4-aligned inside records.
# Nothing of the target is linked but its libc and libstdc++; the JDK is
# found for its JNI headers only. What the settings are for:
# cmake/cross-gnu.cmake.
#
#   cmake -S . -B build/x86 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake \
#     -DQD_BUILD_TESTS=OFF -DQD_BUILD_TOOLS=OFF
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QD_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-gnu.cmake)
