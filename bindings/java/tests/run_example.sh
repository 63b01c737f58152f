#!/usr/bin/env bash
# Runs examples/java/QdvipExample against a reference server started here on
# ports the system picks, and checks what the built-in data set answers.
#
#   run_example.sh REFSERVER CLASSPATH JAVA [JVM ARGS...]
set -euo pipefail
server=$1 classpath=$2 java=$3
shift 3

fail() {
  echo "java example: $*" >&2
  exit 1
}

coproc SRV { exec "$server" --exit-on-eof --quiet; }
trap 'kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true' EXIT
read -r -t 20 ports <&"${SRV[0]}" || fail "the reference server printed no ports"
vip_port=${ports#vip_port=}; vip_port=${vip_port%% *}
hub_port=${ports##*hub_port=}

out=$(mktemp)
trap 'rm -f "$out"; kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true' EXIT
"$java" "$@" -cp "$classpath" QdvipExample 127.0.0.1 "$vip_port" 127.0.0.1 "$hub_port" \
  >"$out" 2>&1 || { cat "$out"; fail "the example failed"; }
cat "$out"
for want in \
  "query flux: result 0, capacity 10737418240, remain 10737418240" \
  "commit accelerate: result 0, remain 7516192768, task needed 3221225472, known true" \
  "query VIP server: result 0, url http://vip1.example.net/dl/debian-live-12.iso, cookie vipsession=5d41402abc4b2a76" \
  "enter channel: result 0, 2 peers, 2 servers, verify VFY-1F0C5E3A-01" \
  "  peer PEERA00000000001 at 10.0.0.11 tcp 8801 udp 8802" \
  "query CDN hub: result 0, 2 peers" \
  "resource exists: true" \
  "refused commit: result 401, token error 1, message " \
  "query VIP server without a commit: code 8 (" \
  "disconnect: done" \
  "all calls succeeded"; do
  grep -qF -- "$want" "$out" || fail "output lacks: $want"
done
# The access token never shows.
if grep -qF -- "demo-token" "$out"; then fail "the access token was printed"; fi
