# Included by the cross toolchain files: every link of a cross build (the
# shared objects, the tests and tools) goes through lld, the linker the NDK
# uses, so that the stand-ins are laid out as the shipped objects are (GNU
# ld pads the file before the RELRO segment up to a page offset; lld pads
# only the addresses). Debian's lld package provides ld.lld.
#
# A cross gcc asked for -fuse-ld=lld looks for ld.lld in its own program
# directories (and -B ones), or for <triple>-ld.lld on PATH, never for a
# plain ld.lld on PATH: a link named ld.lld in the build tree, given with
# -B, points it at the host's lld.
# -DQD_CROSS_LLD=OFF keeps the cross toolchain's GNU ld (scripts/bench_size.sh
# measures the difference).
option(QD_CROSS_LLD "Link the cross builds with lld" ON)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QD_CROSS_LLD)
if(NOT QD_CROSS_LLD)
  return()
endif()
find_program(QD_LLD NAMES ld.lld ld.lld-14)
if(NOT QD_LLD)
  message(FATAL_ERROR "ld.lld not found: the cross builds link with lld (Debian package lld)")
endif()
set(_qd_lld_dir ${CMAKE_BINARY_DIR}/CMakeFiles/qd-lld)
file(MAKE_DIRECTORY ${_qd_lld_dir})
file(CREATE_LINK ${QD_LLD} ${_qd_lld_dir}/ld.lld SYMBOLIC)
# Set, not appended: CMake reads a toolchain file more than once.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-B${_qd_lld_dir} -fuse-ld=lld")
endforeach()
