#!/usr/bin/env bash
# Installs the library into a scratch prefix and uses it as a host team
# would: only the installed files, found with find_package or pkg-config.
#
#   install_test.sh install     BUILD PREFIX      install, check the file list and SONAME
#   install_test.sh cmake       PREFIX WORK SRC   configure, build and run a CMake consumer
#   install_test.sh pkgconfig   PREFIX WORK SRC   compile and run a consumer with pkg-config flags
#
# Settings come from the environment (set by tests/install/CMakeLists.txt):
# QD_VERSION, QD_SOVERSION, QD_LIBDIR, QD_HEADERS_DIR, CC, CXX, QD_CFLAGS,
# QD_LDFLAGS, QD_GENERATOR, QD_MAKE_PROGRAM, QD_TOOLCHAIN_FILE, READELF and
# QD_EMULATOR (words separated by ';', empty for a native build).
set -euo pipefail

mode=$1
shift

emulator=()
if [ -n "${QD_EMULATOR:-}" ]; then
  IFS=';' read -r -a emulator <<<"$QD_EMULATOR"
fi
read -r -a cflags <<<"${QD_CFLAGS:-}"
read -r -a ldflags <<<"${QD_LDFLAGS:-}"

fail() {
  echo "install test: $*" >&2
  exit 1
}

case $mode in
install)
  build=$1 prefix=$2
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  lib=$QD_LIBDIR
  # Exactly these files: nothing of the tests, tools or benchmarks.
  expected=$(
    {
      echo "$lib/libqdvip.so"
      echo "$lib/libqdvip.so.$QD_SOVERSION"
      echo "$lib/libqdvip.so.$QD_VERSION"
      echo "$lib/cmake/qdvip/qdvipConfig.cmake"
      echo "$lib/cmake/qdvip/qdvipConfigVersion.cmake"
      echo "$lib/cmake/qdvip/qdvipTargets.cmake"
      echo "$lib/cmake/qdvip/qdvipTargets-CONFIG.cmake"
      echo "$lib/pkgconfig/qdvip.pc"
      for h in "$QD_HEADERS_DIR"/*.h; do echo "include/qdvip/$(basename "$h")"; done
    } | sort)
  actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' |
    sed -E 's|qdvipTargets-[A-Za-z]+\.cmake$|qdvipTargets-CONFIG.cmake|' | sort)
  if [ "$actual" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$actual") | sed -n 's/^</missing:/p; s/^>/extra:  /p' >&2
    fail "installed files differ"
  fi
  # The real file carries the full version, the links lead to it, and the
  # SONAME names the interface generation.
  [ -f "$prefix/$lib/libqdvip.so.$QD_VERSION" ] && [ ! -L "$prefix/$lib/libqdvip.so.$QD_VERSION" ] ||
    fail "libqdvip.so.$QD_VERSION is not a plain file"
  [ "$(readlink "$prefix/$lib/libqdvip.so.$QD_SOVERSION")" = "libqdvip.so.$QD_VERSION" ] ||
    fail "libqdvip.so.$QD_SOVERSION does not link to libqdvip.so.$QD_VERSION"
  [ "$(readlink "$prefix/$lib/libqdvip.so")" = "libqdvip.so.$QD_SOVERSION" ] ||
    fail "libqdvip.so does not link to libqdvip.so.$QD_SOVERSION"
  soname=$("${READELF:-readelf}" -d "$prefix/$lib/libqdvip.so.$QD_VERSION" |
    sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
  [ "$soname" = "libqdvip.so.$QD_SOVERSION" ] || fail "SONAME is '$soname'"
  # No build-tree search path may leak into the installed object.
  if "${READELF:-readelf}" -d "$prefix/$lib/libqdvip.so.$QD_VERSION" | grep -Eq 'RPATH|RUNPATH'; then
    fail "the installed shared object has a search path"
  fi
  echo "installed into $prefix: $(echo "$actual" | wc -l) files, SONAME $soname"
  ;;

cmake)
  prefix=$1 work=$2 src=$3
  rm -rf "$work"
  args=(-S "$src" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
    "-DCMAKE_C_FLAGS=${QD_CFLAGS:-}" "-DCMAKE_CXX_FLAGS=${QD_CFLAGS:-}"
    "-DCMAKE_EXE_LINKER_FLAGS=${QD_LDFLAGS:-}")
  [ -n "${QD_GENERATOR:-}" ] && args+=(-G "$QD_GENERATOR")
  [ -n "${QD_MAKE_PROGRAM:-}" ] && args+=(-DCMAKE_MAKE_PROGRAM="$QD_MAKE_PROGRAM")
  [ -n "${QD_TOOLCHAIN_FILE:-}" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$QD_TOOLCHAIN_FILE")
  cmake "${args[@]}" >"$work.configure.log" 2>&1 || { cat "$work.configure.log"; fail "configure failed"; }
  cmake --build "$work" >"$work.build.log" 2>&1 || { cat "$work.build.log"; fail "build failed"; }
  # The build tree's run path points at the prefix: no LD_LIBRARY_PATH.
  shift 3
  for exe in "$@"; do
    "${emulator[@]}" "$work/$exe"
  done
  [ $# -gt 0 ] || "${emulator[@]}" "$work/consumer"
  ;;

pkgconfig)
  prefix=$1 work=$2 src=$3
  rm -rf "$work" && mkdir -p "$work"
  # Only the scratch prefix's .pc files are visible.
  export PKG_CONFIG_LIBDIR="$prefix/$QD_LIBDIR/pkgconfig" PKG_CONFIG_PATH=
  export PKG_CONFIG_SYSROOT_DIR=
  version=$(pkg-config --modversion qdvip)
  [ "$version" = "$QD_VERSION" ] || fail "pkg-config reports version '$version'"
  pkg-config --exists "qdvip >= 1.0" || fail "pkg-config: qdvip >= 1.0 not satisfied"
  read -r -a pc_cflags <<<"$(pkg-config --cflags qdvip)"
  read -r -a pc_libs <<<"$(pkg-config --libs qdvip)"
  libdir=$(pkg-config --variable=libdir qdvip)
  "$CC" -std=c99 -pedantic -Wall -Wextra -Werror "${cflags[@]}" "${pc_cflags[@]}" \
    -o "$work/consumer" "$src/consumer.c" "${pc_libs[@]}" "-Wl,-rpath,$libdir" "${ldflags[@]}"
  "${emulator[@]}" "$work/consumer"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
