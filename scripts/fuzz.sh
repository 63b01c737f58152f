#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every one: first the crashing inputs
# kept in fuzz/regressions/<target>/, then a fuzzing run of QD_FUZZ_SECONDS
# seconds (default 30) that starts from the seeds in fuzz/corpus/<target>/,
# QD_FUZZ_JOBS targets at a time (default: the number of cores). Any finding
# (crash, sanitizer report, failed invariant, leak, time-out, memory blow-up)
# fails the script; the input that caused it is left in
# build/fuzz/work/<target>/findings/ and belongs in fuzz/regressions/<target>/
# once the fault is fixed. Prints, per target, the executions run and the
# coverage reached (libFuzzer's cov: edges and ft: features).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${QD_FUZZ_SECONDS:-30}
jobs=${QD_FUZZ_JOBS:-$(nproc)}
dir=$root/build/fuzz
mkdir -p "$dir"

if ! { cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
         -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQD_BUILD_FUZZ=ON \
         -DQD_BUILD_TESTS=OFF -DQD_BUILD_TOOLS=OFF -DQD_WERROR=ON &&
       cmake --build "$dir" --target qd_fuzz -j "$(nproc)"; } >"$dir/build.log" 2>&1; then
  cat "$dir/build.log"
  echo "fuzz: build failed" >&2
  exit 1
fi
mapfile -t targets <"$dir/fuzz/targets.txt"

# A smaller quarantine keeps eight parallel targets within a CI machine's
# memory; UBSan reports abort (the library is built without recovery).
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Kept crashing inputs: each must now run clean.
replay_failed=0
for t in "${targets[@]}"; do
  shopt -s nullglob
  inputs=("$root/fuzz/regressions/$t"/*)
  shopt -u nullglob
  [ ${#inputs[@]} -eq 0 ] && continue
  if ! "$dir/fuzz/$t" "${inputs[@]}" >"$dir/replay-$t.log" 2>&1; then
    cat "$dir/replay-$t.log"
    echo "fuzz: $t fails on a kept regression input" >&2
    replay_failed=1
  else
    echo "replayed $t: ${#inputs[@]} regression inputs"
  fi
done
[ "$replay_failed" -eq 0 ] || exit 1

# One bounded run from a fresh working corpus (libFuzzer adds to the first
# directory only, so the committed seeds stay as they are).
# Inputs up to 4 KiB by default; the reply targets get 16 KiB, enough to
# pass the parser's first buffer size and the readers' entry cap. A target
# with a dictionary (fuzz/<target>.dict) gets it.
fuzz_one() {  # target
  local t=$1 work=$dir/work/$1 rc=0 max_len=4096
  local options=()
  case $t in http_parser | json_reply | reply_decode | shub_create) max_len=16384 ;; esac
  [ -f "$root/fuzz/$t.dict" ] && options+=(-dict="$root/fuzz/$t.dict")
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/findings"
  (cd "$work" && "$dir/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/" "${options[@]}" \
    corpus "$root/fuzz/corpus/$t") >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/rc"
}
export -f fuzz_one
export dir root seconds
echo "fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}

failed=0
printf '%-16s %-6s %12s %8s %8s %8s  %s\n' target result executions cov ft corpus "exec/s"
for t in "${targets[@]}"; do
  work=$dir/work/$t
  rc=$(cat "$work/rc")
  # The final status line: "#N  DONE   cov: C ft: F corp: K/Sb ... exec/s: E ..."
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -1 || true)
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$work/log" | tail -1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$done_line")
  rate=$(sed -nE 's/.* exec\/s: ([0-9]+).*/\1/p' <<<"$done_line")
  result=ok
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ] || [ -z "$done_line" ]; then
    result=FAIL
    failed=1
  fi
  printf '%-16s %-6s %12s %8s %8s %8s  %s\n' "$t" "$result" "${runs:--}" "${cov:--}" \
    "${ft:--}" "${corp:--}" "${rate:--}"
done
if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    work=$dir/work/$t
    if [ "$(cat "$work/rc")" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ]; then
      echo "-- $t (exit $(cat "$work/rc")); findings in $work/findings:"
      ls "$work/findings"
      tail -n 60 "$work/log"
    fi
  done
  echo "fuzz: findings; fix them and keep each input in fuzz/regressions/<target>/" >&2
  exit 1
fi
