#!/usr/bin/env bash
# The whole test suite: set-up, then the library and tests built with g++
# (AddressSanitizer and UndefinedBehaviorSanitizer) and with clang++, warnings
# as errors in both, each run under ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/setup.sh

build() {  # name, compiler, extra cmake args...
  local name=$1 cxx=$2; shift 2
  local dir="$root/build/$name"
  local cc=gcc
  [ "$cxx" = clang++ ] && cc=clang
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== g++, AddressSanitizer + UndefinedBehaviorSanitizer"
build gcc-asan g++ -DQD_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/gcc-asan --output-on-failure -j "$jobs"

echo "== clang++"
build clang clang++
ctest --test-dir build/clang --output-on-failure -j "$jobs"
