#!/usr/bin/env bash
# Sizes of the stripped shared object for x86_64 and for 32-bit ARM
# (arm-linux-gnueabihf), both release builds, next to the stripped sizes of
# the libraries a host's own client would load instead (libcurl and
# OpenSSL's libcrypto, plus libssl, which this libcurl needs). Writes them as
# JSON to the file given (default build/bench/results/size.json).
#
# The ARM libcurl comes from Debian's armhf package when it is not
# installed: fetched with apt-get download and unpacked into the build
# directory, nothing installed. Without network it is reported as missing.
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
  cmake --build "$dir" --target qdvip >/dev/null
}

stripped_size() {  # strip program, file
  local tmp="$work/stripped.so"
  "$1" --strip-all -o "$tmp" "$2"
  stat -c %s "$tmp"
}

build "$work/x86_64"
build "$work/arm" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake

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

entry() {  # name, arch, strip program, file or empty
  if [ -n "$4" ] && [ -e "$4" ]; then
    printf '  {"name": "%s", "arch": "%s", "file": "%s", "bytes": %s}' "$1" "$2" \
      "$(basename "$(readlink -f "$4")")" "$(stripped_size "$3" "$4")"
  else
    printf '  {"name": "%s", "arch": "%s", "file": null, "bytes": null}' "$1" "$2"
  fi
}

{
  echo '{"sizes": ['
  entry ours x86_64 strip "$work/x86_64/libqdvip.so"; echo ,
  entry ours armhf arm-linux-gnueabihf-strip "$work/arm/libqdvip.so"; echo ,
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
