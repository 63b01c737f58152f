#!/usr/bin/env bash
# Sets the query client's public calls of two builds side by side: every
# test of both trees is built with each outermost public call logged (code,
# HTTP status, error number after it; call_log.cpp), run under ctest, and the
# logs of the tests that both trees have are compared call by call.
#   scripts/compare/compare.sh OLD_TREE NEW_TREE OUT_DIR [ctest -R regex]
# With OLD_EXTRA_TESTS (test sources of the new tree), those are built into
# the old tree's tests as well, its missing field-control calls stubbed
# (shim.h).
# Prints one line per test whose calls differ, then a summary.
set -euo pipefail
old=$(realpath "$1") new=$(realpath "$2") out=$(mkdir -p "$3" && realpath "$3")
filter=${4:-.}
here=$(dirname "$(realpath "$0")")
calls="QDQVR_CommitAccelerate QDQVR_CommitAccelerateImpl QDQVR_QueryAccelerateVipServer
  QDQVR_QueryAccelerateVipServerImpl QDQVR_EnterHighSpeedChannelImmediate
  QDQVR_EnterHighSpeedChannelImmediateImpl QDQVR_QueryAccelerateCdnPeer
  QDQVR_QueryAccelerateCdnPeerImpl QDQVR_AccelerateResourceExist QDQVR_QueryVipHighSpeedFlux
  QDQVR_QueryVipHighSpeedFluxImpl QDQVR_CommitCollectTask QDQVR_CommitCollectTaskImpl"
wrap=""
for c in $calls; do wrap="$wrap -Wl,--wrap=$c"; done
jobs=${JOBS:-6}

one() {  # name, tree, extra compile flags
  local name=$1 tree=$2 flags=${3:-} dir="$out/$1"
  mkdir -p "$dir"
  g++ -O1 $flags -c "$here/call_log.cpp" -o "$dir/call_log.o"
  ar rcs "$dir/libcall_log.a" "$dir/call_log.o"
  cmake -S "$tree" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQD_BUILD_TOOLS=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="$wrap" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_CXX_STANDARD_LIBRARIES="$dir/libcall_log.a $dir/build/libqdvip_static.a" \
    >"$dir/configure.log"
  cmake --build "$dir/build" -j "$jobs" --target qdvip_static >"$dir/build.log"
  cmake --build "$dir/build" -j "$jobs" >>"$dir/build.log"
  rm -f "$dir/calls.log"
  QD_CALL_LOG="$dir/calls.log" ctest --test-dir "$dir/build" -j "$jobs" -R "$filter" \
    >"$dir/ctest.log" 2>&1 || true
  grep -E '^[0-9]+% tests passed' "$dir/ctest.log" | sed "s/^/$name: /"
  # One line per test: its calls in order.
  sort -s -k1,1 "$dir/calls.log" | awk '{t=$1; $1=""; a[t]=a[t] ";" $0} END {for (t in a) print t "\t" a[t]}' |
    sort >"$dir/by_test.tsv"
}

oldflags=""
if [ -n "${OLD_EXTRA_TESTS:-}" ]; then
  for f in $OLD_EXTRA_TESTS; do cp "$new/$f" "$old/$f"; done
  oldflags="-DQD_COMPARE_SHIM -include $here/shim.h"
fi
one old "$old" "$oldflags"
one new "$new"
join -t $'\t' "$out/old/by_test.tsv" "$out/new/by_test.tsv" >"$out/both.tsv"
awk -F'\t' '$2 != $3 {print "DIFF " $1 "\n  old:" $2 "\n  new:" $3}' "$out/both.tsv" >"$out/diff.txt"
echo "tests with calls in both: $(wc -l <"$out/both.tsv"), differing: $(grep -c '^DIFF' "$out/diff.txt" || true)"
echo "only in old: $(join -t $'\t' -v1 "$out/old/by_test.tsv" "$out/new/by_test.tsv" | wc -l)," \
  "only in new: $(join -t $'\t' -v2 "$out/old/by_test.tsv" "$out/new/by_test.tsv" | wc -l)"
cat "$out/diff.txt"
