#!/usr/bin/env bash
# Installs what the build, the tests and the tools need, from Debian's
# packages, when it is missing. Run as root on a fresh machine; a no-op
# when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev googletest libbenchmark-dev
  libssl-dev nlohmann-json3-dev libcpp-httplib-dev rapidjson-dev libcurl4-openssl-dev
  g++-arm-linux-gnueabihf qemu-user valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
