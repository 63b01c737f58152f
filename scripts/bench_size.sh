#!/usr/bin/env bash
# Stripped sizes of the shipped shared objects, libqdvip.so and the JNI glue
# libqdvip_jni.so, for each Android ABI, release builds: without an NDK here
# they are Debian cross builds standing in for them, named as such
# (x86_64: the host build; armeabi-v7a: arm-linux-gnueabihf; arm64-v8a:
# aarch64-linux-gnu; x86: i686-linux-gnu). The 64-bit objects are linked for
# 16 KB pages, as shipped; what that costs is measured against the same
# objects linked for 4 KB pages (QD_MAX_PAGE_SIZE=4096). The cross builds
# link with lld, as the NDK does and as the test command's ARM stages do
# (cmake/cross-lld.cmake); the 32-bit ARM objects are also measured linked
# with GNU ld (QD_CROSS_LLD=OFF), for comparison. Next to them, the
# stripped sizes of the libraries a host's own client would load instead
# (libcurl and OpenSSL's libcrypto, plus libssl, which this libcurl needs).
# Writes them as JSON to the file given (default
# build/bench/results/size.json) and prints a table of the ABIs.
#
# The ARM libcurl comes from Debian's armhf package when it is not
# installed: fetched with apt-get download and unpacked into the build
# directory, nothing installed. Without network it is reported as missing.
# A cross compiler that is missing leaves its ABI's sizes null.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench/results/size.json}
work=build/bench-size
mkdir -p "$work" "$(dirname "$out")"

build() {  # build dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF \
    -DQD_BUILD_TOOLS=OFF -DQD_BUILD_BENCH=OFF --no-warn-unused-cli "$@" >/dev/null
  local targets=(qdvip)
  if ninja -C "$dir" -t targets all 2>/dev/null | grep -q '^qdvip_jni:'; then
    targets+=(qdvip_jni)
  fi
  cmake --build "$dir" --target "${targets[@]}" >/dev/null
}

stripped_size() {  # strip program, file
  local tmp="$work/stripped.so"
  "$1" --strip-all -o "$tmp" "$2"
  stat -c %s "$tmp"
}

build "$work/x86_64"
build "$work/arm" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
build "$work/arm-gnu-ld" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DQD_CROSS_LLD=OFF
command -v aarch64-linux-gnu-g++ >/dev/null &&
  build "$work/aarch64" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
command -v i686-linux-gnu-g++ >/dev/null &&
  build "$work/x86" -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
# The 64-bit objects linked for 4 KB pages: what the 16 KB alignment costs.
build "$work/x86_64-4k" -DQD_MAX_PAGE_SIZE=4096
command -v aarch64-linux-gnu-g++ >/dev/null &&
  build "$work/aarch64-4k" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DQD_MAX_PAGE_SIZE=4096

# An installed library's real file, or the one unpacked from its package.
find_lib() {  # multiarch triple, soname, package
  local path="/usr/lib/$1/$2"
  if [ -e "$path" ]; then
    readlink -f "$path"
    return
  fi
  local unpack="$work/deb/$1"
  if [ ! -e "$unpack/usr/lib/$1/$2" ]; then
    mkdir -p "$unpack"
    (cd "$work/deb" && apt-get download -q "$3" >/dev/null 2>&1) || return 0
    dpkg-deb -x "$work/deb/$(cd "$work/deb" && ls -t ${3%%:*}_*.deb | head -1)" "$unpack"
  fi
  [ -e "$unpack/usr/lib/$1/$2" ] && readlink -f "$unpack/usr/lib/$1/$2"
  return 0
}

entry() {  # name, arch, strip program, file or empty[, extra JSON members]
  local extra=${5:+, $5}
  if [ -n "$4" ] && [ -e "$4" ] && command -v "$3" >/dev/null; then
    printf '  {"name": "%s", "arch": "%s", "file": "%s", "bytes": %s%s}' "$1" "$2" \
      "$(basename "$(readlink -f "$4")")" "$(stripped_size "$3" "$4")" "$extra"
  else
    printf '  {"name": "%s", "arch": "%s", "file": null, "bytes": null%s}' "$1" "$2" "$extra"
  fi
}

# The linker that made an object: lld names itself in .comment, GNU ld does not.
linker_of() {  # file
  if [ ! -e "$1" ]; then echo null
  elif readelf -p .comment "$1" 2>/dev/null | grep -q LLD; then echo '"lld"'
  else echo '"GNU ld"'; fi
}

# Both shipped objects of one build: name suffix, arch, ABI, strip, build dir, page size.
shipped() {
  local meta="\"abi\": \"$3\", \"stand_in\": true, \"page_size\": $6"
  meta+=", \"linker\": $(linker_of "$work/$5/libqdvip.so")"
  entry "ours$1" "$2" "$4" "$work/$5/libqdvip.so" "$meta"; echo ,
  entry "jni$1" "$2" "$4" "$work/$5/bindings/java/libqdvip_jni.so" "$meta"; echo ,
}

{
  echo '{"sizes": ['
  shipped "" x86_64 x86_64 strip x86_64 16384
  shipped "" armhf armeabi-v7a arm-linux-gnueabihf-strip arm 4096
  shipped "" aarch64 arm64-v8a aarch64-linux-gnu-strip aarch64 16384
  shipped "" i686 x86 i686-linux-gnu-strip x86 4096
  shipped -4k x86_64 x86_64 strip x86_64-4k 4096
  shipped -4k aarch64 arm64-v8a aarch64-linux-gnu-strip aarch64-4k 4096
  shipped -gnu-ld armhf armeabi-v7a arm-linux-gnueabihf-strip arm-gnu-ld 4096
  entry libcurl x86_64 strip "$(find_lib x86_64-linux-gnu libcurl.so.4 libcurl4)"; echo ,
  entry libcurl armhf arm-linux-gnueabihf-strip \
    "$(find_lib arm-linux-gnueabihf libcurl.so.4 libcurl4:armhf)"; echo ,
  entry libcrypto x86_64 strip "$(find_lib x86_64-linux-gnu libcrypto.so.3 libssl3)"; echo ,
  entry libcrypto armhf arm-linux-gnueabihf-strip \
    "$(find_lib arm-linux-gnueabihf libcrypto.so.3 libssl3:armhf)"; echo ,
  entry libssl x86_64 strip "$(find_lib x86_64-linux-gnu libssl.so.3 libssl3)"; echo ,
  entry libssl armhf arm-linux-gnueabihf-strip \
    "$(find_lib arm-linux-gnueabihf libssl.so.3 libssl3:armhf)"
  echo
  echo ']}'
} >"$out"
cat "$out"

# The ABIs as a table: stripped bytes, for the 64-bit ones the bytes the
# 16 KB alignment adds over 4 KB pages, and the 32-bit ARM object against
# its budget (bench/goals.json), computed as the benchmark report does.
python3 scripts/bench_report.py --sizes "$out"
