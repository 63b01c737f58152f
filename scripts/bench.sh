#!/usr/bin/env bash
# Builds the benchmarks in release mode, runs them, measures the stripped
# shared object sizes, and prints the table of figures, ratios and goals
# (docs/benchmarks.md explains it). Raw results: build/bench/results/*.json,
# merged with the table rows into build/bench/results.json; the benchmarks'
# own output goes to build/bench/results/*.log.
#
# Each benchmark runs QD_BENCH_REPETITIONS times (default 5), repetitions of
# one program interleaved in random order, and the median is reported.
# QD_BENCH_FILTER limits the run to matching benchmarks (a regex).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build/bench
repetitions=${QD_BENCH_REPETITIONS:-5}
filter=${QD_BENCH_FILTER:-.}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF \
  -DQD_BUILD_TOOLS=ON -DQD_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null

rm -rf "$dir/results"
mkdir -p "$dir/results"
for exe in "$dir"/bench/*_bench; do
  name=$(basename "$exe")
  min_time=0.2
  # A whole call is mostly waiting on the server: longer runs, less noise.
  [ "$name" = call_bench ] && min_time=2
  echo "bench: $name" >&2
  "$exe" --benchmark_filter="$filter" --benchmark_min_time="$min_time" \
    --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$dir/results/$name.json" --benchmark_out_format=json \
    >"$dir/results/$name.log" 2>&1 || {
    cat "$dir/results/$name.log" >&2
    exit 1
  }
done
echo "bench: sizes" >&2
bash scripts/bench_size.sh "$dir/results/size.json" >/dev/null
python3 scripts/bench_report.py "$dir/results" "$dir/results.json"
