#!/usr/bin/env bash
# The main job: set up, build the library in release mode and show what it
# exports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
echo "built: $(ls build/release/libqdvip.so)"
