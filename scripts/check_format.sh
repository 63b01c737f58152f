#!/usr/bin/env bash
# Checks that every C and C++ source the project tracks follows
# .clang-format; with --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! out=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  echo "$out" | grep -E 'error:' | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  echo "run: bash scripts/check_format.sh --fix" >&2
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
