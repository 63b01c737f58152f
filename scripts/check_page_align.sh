#!/usr/bin/env bash
# Fails unless every LOAD segment of each 64-bit ELF object given is aligned
# to at least 16 KB (what 64-bit Android devices with 16 KB pages, and Google
# Play, require). 32-bit objects are reported and pass: their devices use 4 KB
# pages. Prints one line per object: its class, machine and the alignment of
# each LOAD segment.
#
#   check_page_align.sh [--min BYTES] OBJECT...
#
# READELF names the readelf to use (default readelf; it reads every
# architecture's ELF headers).
set -euo pipefail
min=16384
if [ "${1:-}" = --min ]; then
  min=$2
  shift 2
fi
[ $# -gt 0 ] || { echo "usage: check_page_align.sh [--min BYTES] OBJECT..." >&2; exit 2; }
readelf=${READELF:-readelf}

status=0
for obj in "$@"; do
  header=$("$readelf" -hW "$obj" 2>/dev/null) || { echo "FAIL $obj: not an ELF object"; status=1; continue; }
  class=$(awk -F: '/^ *Class:/ {gsub(/ /, "", $2); print $2}' <<<"$header")
  machine=$(awk -F: '/^ *Machine:/ {sub(/^ +/, "", $2); print $2}' <<<"$header")
  aligns=$("$readelf" -lW "$obj" | awk '$1 == "LOAD" {print $NF}')
  if [ -z "$aligns" ]; then
    echo "FAIL $obj: no LOAD segment"
    status=1
    continue
  fi
  list=$(tr '\n' ' ' <<<"$aligns")
  if [ "$class" != ELF64 ]; then
    echo "skip $obj ($class, $machine): LOAD align ${list% }"
    continue
  fi
  bad=0
  for a in $aligns; do
    [ $((a)) -ge "$min" ] || bad=1
  done
  if [ "$bad" -eq 0 ]; then
    echo "ok   $obj ($class, $machine): LOAD align ${list% }"
  else
    echo "FAIL $obj ($class, $machine): LOAD align ${list% }, needs >= $min"
    status=1
  fi
done
exit "$status"
