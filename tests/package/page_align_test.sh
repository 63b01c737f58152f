#!/usr/bin/env bash
# The shipped 64-bit objects pass the 16 KB page alignment check, and the
# check refuses an object linked for 4 KB pages.
#
#   page_align_test.sh CHECK_SCRIPT PROBE_4K OBJECT...
set -euo pipefail
check=$1 probe=$2
shift 2

bash "$check" "$@"

rc=0
out=$(bash "$check" "$probe") || rc=$?
echo "$out"
if [ "$rc" -ne 1 ] || ! grep -q "^FAIL .*LOAD align 0x1000" <<<"$out"; then
  echo "page alignment test: the check passed an object linked for 4 KB pages" >&2
  exit 1
fi
