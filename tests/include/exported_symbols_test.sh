#!/usr/bin/env bash
# Compares the shared object's exported names with the committed list.
set -euo pipefail
lib=$1
list=$2
nm_tool=${NM:-nm}
actual=$("$nm_tool" -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^QDVIP_1' | sort -u)
expected=$(grep -E '^[A-Za-z_]' "$list" | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported names differ from $list:"
  diff <(echo "$expected") <(echo "$actual") | sed -n 's/^</missing:/p; s/^>/extra:  /p'
  exit 1
fi
echo "exports match: $(echo "$actual" | wc -l) names"
