#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs them, prints a table of
# figures and ratios, and writes the raw results as JSON to
# build/bench/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF \
  -DQD_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
mkdir -p "$dir/results"
for exe in "$dir"/bench/*_bench; do
  name=$(basename "$exe")
  "$exe" --benchmark_min_time=0.2 --benchmark_format=console \
    --benchmark_out="$dir/results/$name.json" --benchmark_out_format=json
done
python3 scripts/bench_report.py "$dir/results" "$dir/results.json"
