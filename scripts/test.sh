#!/usr/bin/env bash
# The whole test suite: set-up, then the library and tests built with g++
# (AddressSanitizer and UndefinedBehaviorSanitizer), with clang++ and as a g++
# Release build, warnings as errors in all, each run under ctest; every fuzz
# target for a bounded time (scripts/fuzz.sh); the query client's threads,
# connection pool and name resolution tests, the cancellation tests and the
# package layer's threads test under ThreadSanitizer; then cross-built for
# 32-bit ARM and run under qemu-arm, and for 64-bit ARM under qemu-aarch64;
# the AAR packaged from the builds and checked, and the Java binding shrunk
# with ProGuard; and run under valgrind memcheck.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

echo "== formatting"
bash scripts/check_format.sh

# Runs a command with its output kept in a log; prints the log only when
# the command fails.
quiet() {  # log, command...
  local log=$1; shift
  mkdir -p "$(dirname "$log")"
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "failed: $*" >&2
    return 1
  fi
}

# ctest with the per-test lines kept in a log: the summary on success,
# everything on failure.
ctest_brief() {  # build dir, extra ctest args...
  local dir=$1; shift
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" >"$dir/ctest.log" 2>&1; then
    cat "$dir/ctest.log"
    return 1
  fi
  grep -E '^(100% tests passed|Total Test time)' "$dir/ctest.log"
}

# Warnings are errors in every build of the test command (the project's
# default leaves them warnings for those who build it with other compilers).
build() {  # name, compiler, extra cmake args...
  local name=$1 cxx=$2; shift 2
  local dir="$root/build/$name"
  local cc=gcc
  [ "$cxx" = clang++ ] && cc=clang
  quiet "$dir/configure.log" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DQD_WERROR=ON "$@"
  quiet "$dir/build.log" cmake --build "$dir" -j "$jobs"
}

echo "== g++, AddressSanitizer + UndefinedBehaviorSanitizer"
build gcc-asan g++ -DQD_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest_brief build/gcc-asan

echo "== clang++"
build clang clang++
ctest_brief build/clang

# ---- Release with tests: g++ at the release optimisation, as a packager
# builds it with the default options, warnings as errors, so that warnings
# only the optimiser finds (maybe-uninitialized and the like) are caught.
echo "== g++ Release, tests included"
build gcc-release g++ -DCMAKE_BUILD_TYPE=Release
ctest_brief build/gcc-release
# ---- end of the Release stage

# Every libFuzzer target: its kept crashing inputs, then a bounded run from
# its seeds (QD_FUZZ_SECONDS each, default 30; as many at a time as there
# are cores).
echo "== fuzzing: libFuzzer, clang, AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/fuzz.sh

# The query client is used from many threads at once (blocking calls and
# call objects side by side, setters and cancels racing them), and the
# package layer may be used by several threads at once: the threads tests,
# the cancellation tests and the package layer's threads test run under
# ThreadSanitizer, built with clang (the test programs alone).
echo "== ThreadSanitizer: clang, the query client's and the package layer's threads, the cancellation tests"
quiet build/tsan/configure.log cmake -S "$root" -B "$root/build/tsan" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQD_BUILD_TOOLS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DQD_WERROR=ON
quiet build/tsan/build.log cmake --build build/tsan -j "$jobs" \
  --target field_controls_test package_threads_test threads_test connection_pool_test \
  name_resolution_test qd_resolver_shim
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 quiet build/tsan/run.log \
  build/tsan/tests/field_controls_test --gtest_filter='*Cancel*'
grep -E '^\[  PASSED' build/tsan/run.log
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  quiet build/tsan/client-threads.log build/tsan/tests/threads_test
grep -E '^\[  PASSED' build/tsan/client-threads.log
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 quiet build/tsan/threads.log \
  build/tsan/tests/package_threads_test
grep -E '^\[  PASSED' build/tsan/threads.log
# The call objects' connection pool (its reaper, objects on several
# threads), and the resolver's workers with a stand-in resolver preloaded in
# a network namespace of their own (where root may make one).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  quiet build/tsan/pool.log \
  build/tsan/tests/connection_pool_test
grep -E '^\[  PASSED' build/tsan/pool.log
if unshare -n true 2>/dev/null; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    quiet build/tsan/names.log \
    unshare -n sh -c 'ip link set lo up && exec env LD_PRELOAD="$1" "$2"' _ \
    build/tsan/tests/libqd_resolver_shim.so build/tsan/tests/name_resolution_test
  grep -E '^\[  PASSED' build/tsan/names.log
fi

# Release-level optimisation (what ships on the target, and what exposes
# aliasing and alignment faults) but with assertions kept, and faster to
# emulate than -O0.
echo "== 32-bit ARM: arm-linux-gnueabihf, run under qemu-arm"
quiet build/arm/configure.log cmake -S "$root" -B "$root/build/arm" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" -DQD_GTEST_FROM_SOURCE=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DQD_WERROR=ON
quiet build/arm/build.log cmake --build build/arm -j "$jobs"
ctest_brief build/arm

# ---- 64-bit ARM: the stand-in for arm64-v8a, built as the ARM stage is,
# its shared objects linked for 16 KB pages; the library's tests under
# qemu-aarch64, the page alignment check and the install and consumer tests
# among them (the server's, the client's and the Java tests are host-only).
echo "== 64-bit ARM: aarch64-linux-gnu, run under qemu-aarch64"
quiet build/aarch64/configure.log cmake -S "$root" -B "$root/build/aarch64" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DQD_GTEST_FROM_SOURCE=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DQD_WERROR=ON
quiet build/aarch64/build.log cmake --build build/aarch64 -j "$jobs"
ctest_brief build/aarch64
bash scripts/check_page_align.sh build/gcc-release/libqdvip.so \
  build/gcc-release/bindings/java/libqdvip_jni.so build/aarch64/libqdvip.so \
  build/aarch64/bindings/java/libqdvip_jni.so
# ---- end of the 64-bit ARM stage

# ---- The AAR: the x86 stand-in built (shared objects only), each build's
# install tree packaged as a stand-in AAR by scripts/package_aar.sh and the
# archive checked (tests/package/aar_test.sh); then the consumer app shrunk
# with only the keep rules the AAR carries runs against the x86_64 objects.
echo "== AAR: packaged from the stand-in builds, checked, shrunk with its rules"
quiet build/x86/configure.log cmake -S "$root" -B "$root/build/x86" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DQD_BUILD_TESTS=OFF -DQD_BUILD_TOOLS=OFF -DQD_WERROR=ON
quiet build/x86/build.log cmake --build build/x86 -j "$jobs"
rm -rf build/aar-trees
aar_trees=()
for pair in x86_64:gcc-release armeabi-v7a:arm arm64-v8a:aarch64 x86:x86; do
  abi=${pair%%:*}
  quiet "build/aar-trees/$abi.log" cmake --install "build/${pair#*:}" \
    --prefix "$root/build/aar-trees/$abi"
  aar_trees+=("$abi=$root/build/aar-trees/$abi")
done
quiet build/aar-test.log bash tests/package/aar_test.sh build/aar-test \
  build/gcc-release/tests/package/libpage_align_4k_probe.so "${aar_trees[@]}"
tail -n 2 build/aar-test.log
quiet build/aar-shrink.log bash bindings/java/tests/shrink/shrink_test.sh build/aar-shrink \
  build/gcc-release/tools/refserver/qd-refserver build/gcc-release/bindings/java \
  "build/aar-test/out/qdvip-$(sed -nE 's/^project\(qdvip VERSION ([0-9.]+).*/\1/p' CMakeLists.txt).aar"
tail -n 1 build/aar-shrink.log
# ---- end of the AAR stage

# Valgrind memcheck over a plain g++ build (sanitizers and valgrind do not
# mix). Each test executable runs once, whole, under valgrind: per-case runs
# would pay valgrind's start-up for every case. Any memcheck error or
# definite, indirect or possible leak fails the executable. Only ctest
# entries that are not test executables (the shell-script check of the
# exported names) are left out.
echo "== valgrind memcheck: g++, no sanitizers"
quiet build/valgrind/configure.log cmake -S "$root" -B "$root/build/valgrind" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DQD_SANITIZE=OFF \
  -DQD_WERROR=ON
quiet build/valgrind/build.log cmake --build build/valgrind -j "$jobs"
memcheck_one() {  # test executable; prints "pass NAME" or "FAIL NAME (exit N)"
  local exe=$1 name rc=0
  name=$(basename "$exe")
  (cd "$(dirname "$exe")" &&
    timeout 900 valgrind -q --error-exitcode=99 --leak-check=full --max-threads=4096 \
      --errors-for-leak-kinds=definite,indirect,possible \
      --show-leak-kinds=definite,indirect,possible --num-callers=30 \
      "$exe" --gtest_brief=1) >"$root/build/valgrind/memcheck/$name.log" 2>&1 || rc=$?
  # 99: memcheck errors or leaks; 124: timed out; anything else: the test failed
  if [ "$rc" -eq 0 ]; then echo "pass $name"; else echo "FAIL $name (exit $rc)"; fi
}
export -f memcheck_one
export root
rm -rf build/valgrind/memcheck && mkdir -p build/valgrind/memcheck
find build/valgrind/tests -maxdepth 1 -type f -executable -name '*_test' -print0 |
  xargs -0 -P "$jobs" -I{} bash -c 'memcheck_one "$PWD/$1"' _ {} >build/valgrind/memcheck.log
passed=$(grep -c '^pass ' build/valgrind/memcheck.log || true)
failed=$(grep -c '^FAIL ' build/valgrind/memcheck.log || true)
for name in $(awk '/^FAIL /{print $2}' build/valgrind/memcheck.log); do
  echo "-- $name under valgrind"
  cat "build/valgrind/memcheck/$name.log"
done
grep '^FAIL ' build/valgrind/memcheck.log || true
echo "valgrind: $passed passed, $failed failed"
if [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then exit 1; fi
