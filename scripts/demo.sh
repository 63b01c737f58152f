#!/usr/bin/env bash
# The main job: the whole service on one machine. Installs what is missing,
# builds in release mode, starts the reference server (VIP server and CDN
# hub) on loopback ports that the system picks, runs a session of every
# service call through the command-line client qdvip, shows the collect
# reports the server received, and stops the server. Each step states the
# exit status it expects; any other status fails the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

build=$root/build/release
echo "== building (release) in $build"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)"; } >"$build/demo-build.log" 2>&1; then
  cat "$build/demo-build.log"
  echo "demo: the build failed" >&2
  exit 1
fi
qdvip=$build/tools/cli/qdvip
server=$build/tools/refserver/qd-refserver
echo "built: $build/libqdvip.so, $qdvip, $server"

work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --exit-on-eof: the server also stops when this script's end of the pipe
# closes, even if the script is killed before its trap runs.
coproc SERVER { exec "$server" --exit-on-eof 2>"$work/server.log"; }
server_pid=$SERVER_PID
ports=
read -r -t 10 ports <&"${SERVER[0]}" || true
if [[ ! $ports =~ ^vip_port=([0-9]+)\ hub_port=([0-9]+)$ ]]; then
  cat "$work/server.log" >&2
  echo "demo: the reference server did not start" >&2
  exit 1
fi
vip_port=${BASH_REMATCH[1]}
hub_port=${BASH_REMATCH[2]}
echo "== reference server: VIP server on 127.0.0.1:$vip_port, CDN hub on 127.0.0.1:$hub_port"

# The client's settings, as a host team would keep them: addresses and
# identity in the environment, the access token in a file only its owner
# can read.
export QDVIP_VIP=127.0.0.1:$vip_port
export QDVIP_HUB=127.0.0.1:$hub_port
export QDVIP_CLIENT_VERSION=7.9.1.4
export QDVIP_PEER_ID=PEER0DEMO0000001
export QDVIP_PARTNER_ID=demo-partner
(umask 077 && echo demo-token >"$work/token")
export QDVIP_TOKEN_FILE=$work/token

# Resources of the reference server's built-in data set, and one it does
# not know.
iso=(--gcid 1F0C5E3A9B7D24688A1C3E5F7092B4D6E8F0A2C4 --cid 7E6D5C4B3A29181706F5E4D3C2B1A09F8E7D6C5B
     --size 3221225472 --file-name debian-live-12.iso
     --url http://mirror.example.org/debian-live-12.iso)
unknown=(--gcid 00112233445566778899AABBCCDDEEFF00112233 --size 52428800
         --file-name home-video.mkv --url http://videos.example.org/home-video.mkv)

failures=0
# step EXPECTED_STATUS "what it shows" qdvip-arguments...
step() {
  local expected=$1 what=$2 status=0
  shift 2
  echo
  echo "== $what"
  echo "\$ qdvip $*"
  "$qdvip" "$@" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "demo: expected exit status $expected, got $status" >&2
    failures=$((failures + 1))
  elif [ "$status" -ne 0 ]; then
    echo "(exit status $status, as documented)"
  fi
}

# GET on the server's control endpoint, with bash's own TCP client.
control_get() {  # path
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$vip_port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  reply=$(cat <&3)
  exec 3<&-
  reply=${reply#*$'\r\n\r\n'}
  if command -v python3 >/dev/null; then
    printf '%s\n' "$reply" | python3 -m json.tool
  else
    printf '%s\n' "$reply"
  fi
}

step 0 "the library's version" version
step 0 "the settings in effect (the token is never shown)" settings
step 0 "the user's traffic" flux
step 0 "commit the download for acceleration: charges its 3 GiB" accelerate "${iso[@]}"
step 0 "its VIP URL (commits first; a resource committed before costs nothing)" vip-server "${iso[@]}"
step 0 "enter the high speed channel: peers, servers, verification text" channel "${iso[@]}"
step 0 "the peers the CDN hub knows for it" cdn-peers "${iso[@]}"
step 0 "does the hub hold it?" exists "${iso[@]}"
step 10 "a resource the hub does not know: no peer, so the library reports it" exists "${unknown[@]}"
step 0 "an explicit collect report for it, with the referring page and cookies" \
  collect "${unknown[@]}" --refer-url http://videos.example.org/ --cookies session=demo
echo
echo "== the collect reports the server received (GET /_control/collects)"
control_get /_control/collects
# A token file is a regular file that only its owner may read.
(umask 077; echo exhausted-token >"$work/exhausted-token")
step 9 "an account with no traffic left: the server refuses, the reply is data" \
  accelerate "${iso[@]}" --token-file "$work/exhausted-token"
step 0 "the traffic after the session, as JSON for scripts" flux --json

stop_server
echo
echo "== the server's request log (the token appears only as a tag)"
cat "$work/server.log"

if [ "$failures" -ne 0 ]; then
  echo "demo: $failures step(s) ended with an unexpected exit status" >&2
  exit 1
fi
echo
echo "demo: done, every step as expected"
