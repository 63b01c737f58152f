#!/usr/bin/env bash
# Installs the library into a scratch prefix and uses it as a host team
# would: only the installed files, found with find_package or pkg-config.
#
#   install_test.sh install     BUILD PREFIX      install, check the file list and SONAME
#   install_test.sh cmake       PREFIX WORK SRC   configure, build and run a CMake consumer
#   install_test.sh pkgconfig   PREFIX WORK SRC [README]
#                                                 compile and run a consumer with pkg-config flags;
#                                                 with the README, also with its pkg-config lines
#   install_test.sh example     PREFIX WORK SRC [REFSERVER]
#                                                 build the host example; with a reference
#                                                 server, run it against one and check its answers
#   install_test.sh subdir      TREE WORK SRC     build a consumer that adds the source tree with
#                                                 add_subdirectory; run it and the tree's checks
#
# Settings come from the environment (set by tests/install/CMakeLists.txt):
# QD_VERSION, QD_SOVERSION, QD_LIBDIR, QD_HEADERS_DIR, CC, CXX, QD_CFLAGS,
# QD_LDFLAGS, QD_GENERATOR, QD_MAKE_PROGRAM, QD_TOOLCHAIN_FILE, READELF,
# QD_EMULATOR (words separated by ';', empty for a native build), and
# QD_JNI_GLUE and QD_JAR (1 when the build has the Java binding's glue and
# jar), QD_SANITIZE and QD_GTEST_FROM_SOURCE (the build's own settings).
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

# Configures and builds a CMake project that finds the library in a prefix,
# with the library's own compilers, flags and toolchain file.
cmake_project() {  # prefix, build dir, source dir
  local prefix=$1 work=$2 src=$3
  rm -rf "$work"
  local args=(-S "$src" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
    "-DCMAKE_C_FLAGS=${QD_CFLAGS:-}" "-DCMAKE_CXX_FLAGS=${QD_CFLAGS:-}"
    "-DCMAKE_EXE_LINKER_FLAGS=${QD_LDFLAGS:-}")
  [ -n "${QD_GENERATOR:-}" ] && args+=(-G "$QD_GENERATOR")
  [ -n "${QD_MAKE_PROGRAM:-}" ] && args+=(-DCMAKE_MAKE_PROGRAM="$QD_MAKE_PROGRAM")
  [ -n "${QD_TOOLCHAIN_FILE:-}" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$QD_TOOLCHAIN_FILE")
  cmake "${args[@]}" >"$work.configure.log" 2>&1 ||
    { cat "$work.configure.log"; fail "configure of $src failed"; }
  cmake --build "$work" >"$work.build.log" 2>&1 ||
    { cat "$work.build.log"; fail "build of $src failed"; }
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
      [ "${QD_JNI_GLUE:-0}" = 1 ] && echo "$lib/libqdvip_jni.so"
      if [ "${QD_JAR:-0}" = 1 ]; then
        echo "share/java/qdvip-$QD_VERSION.jar"
        echo "share/java/qdvip.jar"
      fi
      if [ "${QD_KTX_JAR:-0}" = 1 ]; then
        echo "share/java/qdvip-ktx-$QD_VERSION.jar"
        echo "share/java/qdvip-ktx.jar"
      fi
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
  if [ "${QD_JNI_GLUE:-0}" = 1 ]; then
    # The Java binding's glue: found by its plain name, finds libqdvip.so.1
    # beside itself, and exports the JNI entry points only.
    glue=$prefix/$lib/libqdvip_jni.so
    glue_soname=$("${READELF:-readelf}" -d "$glue" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
    [ "$glue_soname" = libqdvip_jni.so ] || fail "the glue's SONAME is '$glue_soname'"
    "${READELF:-readelf}" -d "$glue" | grep -q "NEEDED.*\[libqdvip.so.$QD_SOVERSION\]" ||
      fail "the glue does not link libqdvip.so.$QD_SOVERSION"
    glue_path=$("${READELF:-readelf}" -d "$glue" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\].*/\2/p')
    [ "$glue_path" = '$ORIGIN' ] || fail "the glue's search path is '$glue_path'"
    others=$("${NM:-nm}" -D --defined-only "$glue" | awk '{print $3}' |
      grep -Ev '^(JNI_OnLoad|Java_org_qdvip_Native_[A-Za-z]+)$' || true)
    [ -z "$others" ] || fail "the glue exports more than its JNI entry points: $others"
  fi
  if [ "${QD_JAR:-0}" = 1 ]; then
    # Java 8 class files (major version 52), what Android's toolchain takes.
    major=$(unzip -p "$prefix/share/java/qdvip.jar" org/qdvip/QdvipClient.class |
      od -An -j6 -N2 -tu1 | awk '{print $1 * 256 + $2}')
    [ "$major" = 52 ] || fail "qdvip.jar holds class files of version $major, not 52 (Java 8)"
  fi
  if [ "${QD_KTX_JAR:-0}" = 1 ]; then
    major=$(unzip -p "$prefix/share/java/qdvip-ktx.jar" org/qdvip/ktx/SuspendingClient.class |
      od -An -j6 -N2 -tu1 | awk '{print $1 * 256 + $2}')
    [ "$major" = 52 ] || fail "qdvip-ktx.jar holds class files of version $major, not 52 (Java 8)"
  fi
  echo "installed into $prefix: $(echo "$actual" | wc -l) files, SONAME $soname"
  ;;

cmake)
  prefix=$1 work=$2 src=$3
  cmake_project "$prefix" "$work" "$src"
  # The build tree's run path points at the prefix: no LD_LIBRARY_PATH.
  "${emulator[@]}" "$work/consumer" "$QD_VERSION"
  ;;

example)
  prefix=$1 work=$2 src=$3 server=${4:-}
  cmake_project "$prefix" "$work" "$src"
  if [ -z "$server" ]; then
    echo "host example built; no reference server in this build, not run"
    exit 0
  fi
  coproc SRV { exec "$server" --exit-on-eof --quiet; }
  trap 'kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true' EXIT
  read -r -t 20 ports <&"${SRV[0]}" || fail "the reference server printed no ports"
  vip_port=${ports#vip_port=}; vip_port=${vip_port%% *}
  hub_port=${ports##*hub_port=}
  out=$work/host_example.out
  "${emulator[@]}" "$work/host_example" 127.0.0.1 "$vip_port" 127.0.0.1 "$hub_port" >"$out" 2>&1 ||
    { cat "$out"; fail "host example failed"; }
  cat "$out"
  # What the server's built-in data set answers for its demo account and
  # resource: each call reached the server, passed its checks and came back.
  for want in \
    "query flux: 0 (success), HTTP status 200" \
    "  server result 0, capacity 10737418240, remain 10737418240" \
    "  server result 0, remain 7516192768, task needed 3221225472, known 1" \
    "  server result 0, url http://vip1.example.net/dl/debian-live-12.iso, cookie vipsession=5d41402abc4b2a76" \
    "  server result 0, 2 peers, 2 servers, verify VFY-1F0C5E3A-01" \
    "  peer PEERA00000000001 at 10.0.0.11 tcp 8801 udp 8802" \
    "  hub result 0, 2 peers" \
    "disconnect: 0 (success)" \
    "all calls succeeded"; do
    grep -qxF -- "$want" "$out" || fail "host example output lacks: $want"
  done
  # The exhausted account: its commit is refused by the server, so the
  # VIP server query fails its own check (8) and sets no HTTP status; the
  # example must not print the commit's status for it.
  rc=0
  "${emulator[@]}" "$work/host_example" 127.0.0.1 "$vip_port" 127.0.0.1 "$hub_port" \
    exhausted-token >"$out.exhausted" 2>&1 || rc=$?
  [ "$rc" = 1 ] || { cat "$out.exhausted"; fail "host example, exhausted account: exit $rc, not 1"; }
  grep -qxF -- "query VIP server: 8 (no successful commit accelerate on this task yet)" \
    "$out.exhausted" || { cat "$out.exhausted"; fail "host example: the refused query's line"; }
  # A port that is not a number from 1 to 65535 is refused (2), not taken as 0.
  for port in x 0 65536 80x ""; do
    rc=0
    "${emulator[@]}" "$work/host_example" 127.0.0.1 "$port" 127.0.0.1 "$hub_port" \
      >"$out.port" 2>&1 || rc=$?
    [ "$rc" = 2 ] || { cat "$out.port"; fail "host example took the port '$port' (exit $rc)"; }
  done
  # So is a SIZE that is not a whole decimal number of bytes (abc was 0).
  for size in abc "" 12x -1 +5 " 7" 1.5 18446744073709551616; do
    rc=0
    "${emulator[@]}" "$work/host_example" 127.0.0.1 "$vip_port" 127.0.0.1 "$hub_port" \
      demo-token 1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4 \
      7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B "$size" >"$out.size" 2>&1 || rc=$?
    [ "$rc" = 2 ] || { cat "$out.size"; fail "host example took the size '$size' (exit $rc)"; }
  done
  # The event loop example: 200 tasks, four calls each, all at once.
  out=$work/event_loop.out
  "${emulator[@]}" "$work/event_loop" 127.0.0.1 "$vip_port" 127.0.0.1 "$hub_port" >"$out" 2>&1 ||
    { cat "$out"; fail "event loop example failed"; }
  cat "$out"
  grep -qxF -- "200 tasks, 800 calls, 0 failed" "$out" || fail "event loop example: not every call succeeded"
  ;;

subdir)
  tree=$1 work=$2 src=$3
  rm -rf "$work"
  args=(-S "$src" -B "$work" -DQD_TREE="$tree" -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
    "-DCMAKE_C_FLAGS=${QD_CFLAGS:-}" "-DCMAKE_CXX_FLAGS=${QD_CFLAGS:-}"
    "-DCMAKE_EXE_LINKER_FLAGS=${QD_LDFLAGS:-}" -DQD_SANITIZE="${QD_SANITIZE:-OFF}")
  [ -n "${QD_GENERATOR:-}" ] && args+=(-G "$QD_GENERATOR")
  [ -n "${QD_MAKE_PROGRAM:-}" ] && args+=(-DCMAKE_MAKE_PROGRAM="$QD_MAKE_PROGRAM")
  [ -n "${QD_TOOLCHAIN_FILE:-}" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$QD_TOOLCHAIN_FILE")
  cmake "${args[@]}" >"$work.configure.log" 2>&1 ||
    { cat "$work.configure.log"; fail "configure of $src failed"; }
  cmake --build "$work" --parallel 4 >"$work.build.log" 2>&1 ||
    { cat "$work.build.log"; fail "build of $src failed"; }
  # The default build made the library and nothing else of the tree: no
  # test, program, binding or static copy.
  others=$(cd "$work/qdvip" && find . -path '*/CMakeFiles' -prune -o -type f \( -perm -u+x -o -name '*.a' \) ! -name 'libqdvip.so*' -print)
  [ -z "$others" ] || fail "the default build of the added tree made more than the library: $others"
  [ -f "$work/qdvip/libqdvip.so.$QD_VERSION" ] || fail "no libqdvip.so.$QD_VERSION in $work/qdvip"
  # Its build tree's run path finds the library: no LD_LIBRARY_PATH.
  "${emulator[@]}" "$work/consumer" "$QD_VERSION"
  # The tree's own checks, switched on inside the including project, find
  # their files in the tree.
  cmake "${args[@]}" -DQD_BUILD_TESTS=ON -DQD_GTEST_FROM_SOURCE="${QD_GTEST_FROM_SOURCE:-OFF}" \
    >>"$work.configure.log" 2>&1 || { cat "$work.configure.log"; fail "configure with tests failed"; }
  cmake --build "$work" --parallel 4 --target c_headers_test >>"$work.build.log" 2>&1 ||
    { cat "$work.build.log"; fail "build of the header test failed"; }
  ctest --test-dir "$work/qdvip" --output-on-failure -R '^(c_headers_test|exported_symbols_test)$' \
    >"$work.ctest.log" 2>&1 || { cat "$work.ctest.log"; fail "the tree's checks failed"; }
  grep -q '100% tests passed, 0 tests failed out of 2' "$work.ctest.log" ||
    { cat "$work.ctest.log"; fail "the tree's checks did not both run"; }
  echo "added with add_subdirectory: library only by default, consumer ok, the tree's checks pass"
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
  "${emulator[@]}" "$work/consumer" "$QD_VERSION"
  readme=${4:-}
  [ -n "$readme" ] || exit 0
  # The README's pkg-config lines as a reader runs them, one shell line after
  # the other, with /opt/qdvip the scratch prefix and app.c the consumer. Only
  # the .pc directory those lines name is searched: the system's are hidden.
  snippet=$(sed -n '/^    # pkg-config$/,/^$/{/^    #/d;/^$/d;s/^    //;p;}' "$readme")
  [ -n "$snippet" ] || fail "no pkg-config lines in $readme"
  snippet=${snippet//\/opt\/qdvip\/lib/$prefix/$QD_LIBDIR}
  snippet=${snippet//app.c/consumer.c}
  mkdir -p "$work/readme" "$work/no-pc"
  cp "$src/consumer.c" "$work/readme/"
  (
    cd "$work/readme"
    unset PKG_CONFIG_PATH
    export PKG_CONFIG_LIBDIR=$work/no-pc
    # The reader's compiler, with this build's flags around the README's words.
    cc() { "$CC" "${cflags[@]}" "$@" "${ldflags[@]}"; }
    eval "$snippet"
  ) || fail "the README's pkg-config lines failed: $snippet"
  # Its run path finds the library: no LD_LIBRARY_PATH.
  "${emulator[@]}" "$work/readme/a.out" "$QD_VERSION"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
