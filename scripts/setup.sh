#!/usr/bin/env bash
# Installs what the build, the tests and the tools need, from Debian's
# packages, when it is missing. Run as root on a fresh machine; a no-op
# when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config python3
  libgtest-dev googletest libbenchmark-dev
  libssl-dev nlohmann-json3-dev libcpp-httplib-dev rapidjson-dev libcurl4-openssl-dev libuv1-dev
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user valgrind
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu g++-i686-linux-gnu binutils-i686-linux-gnu
  lld default-jdk-headless junit5 unzip proguard-cli
  iproute2 util-linux
  kotlin libkotlinx-coroutines-java libkotlinx-atomicfu-java
)

# Target (armhf, arm64) builds of the test oracles, through Debian
# multiarch, for the cross-built tests. Optional: the tests build without
# them.
arm_packages=(libssl-dev:armhf libcpp-httplib-dev:armhf libssl-dev:arm64 libcpp-httplib-dev:arm64)

# name or name:arch; a bare name means the host's architecture (or "all").
# dpkg -s cannot be used: with armhf copies installed, a bare name of a
# multiarch library is ambiguous to it.
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$(dpkg --print-architecture)
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null |
    grep -Eq "^($arch|all) ii"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
arm_missing=()
for p in "${arm_packages[@]}"; do
  installed "$p" || arm_missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ ${#arm_missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: run as root to install ${missing[*]} ${arm_missing[*]}" >&2
  [ ${#missing[@]} -eq 0 ] && exit 0   # only the optional ones are missing
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

for p in "${arm_missing[@]}"; do
  arch=${p#*:}
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
apt-get update -qq

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ ${#arm_missing[@]} -gt 0 ]; then
  echo "setup: installing ${arm_missing[*]}"
  # Multiarch needs the host's copies of these libraries at the same
  # version, so this may upgrade them too.
  apt-get install -y -qq "${arm_missing[@]}" >/dev/null ||
    echo "setup: armhf/arm64 oracles unavailable; the ARM tests run without them" >&2
fi
