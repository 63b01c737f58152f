#!/usr/bin/env bash
# Shrinks and obfuscates a consumer app (ShrinkApp.java) together with the
# Java binding with ProGuard, whose rule language is the one R8 reads, using
# only the keep rules the binding carries (the jar's META-INF/proguard/, and
# an AAR's proguard.txt), then runs the shrunk app on the JVM under
# -Xcheck:jni against a reference server through a session of every call
# with a trace listener. The same app shrunk without the binding's rules
# must fail, or the test could not tell rules that work from rules that do
# nothing.
#
#   shrink_test.sh WORK REFSERVER LIBDIR BINDING
#
# BINDING is the binding's jar or an AAR (its classes.jar is the binding);
# LIBDIR holds libqdvip.so and libqdvip_jni.so for this JVM. JAVA, JAVAC
# and PROGUARD name the programs (default: java, javac, proguard).
# QD_APP_PRELOAD, when set, is the LD_PRELOAD of the app's JVM alone (the
# sanitizer runtime of an instrumented glue), not of the tools.
set -euo pipefail
work=$(realpath -m "$1") server=$(realpath "$2") libdir=$(realpath "$3")
binding=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
java=${JAVA:-java} javac=${JAVAC:-javac} proguard=${PROGUARD:-proguard}

fail() {
  echo "shrink test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/rules" "$work/app"

# The binding's classes and the rules that travel with them.
case $binding in
*.aar)
  unzip -q -o "$binding" classes.jar proguard.txt -d "$work/aar"
  classes=$work/aar/classes.jar
  cp "$work/aar/proguard.txt" "$work/rules/aar-proguard.txt"
  ;;
*) classes=$binding ;;
esac
(cd "$work/rules" && unzip -q -o "$classes" 'META-INF/proguard/*' 2>/dev/null) || true
mapfile -t rules < <(find "$work/rules" -type f | sort)
[ ${#rules[@]} -gt 0 ] || fail "$binding carries no keep rules"
echo "keep rules from $binding: ${rules[*]#$work/rules/}"

# The app, Java 8 bytecode like the binding.
"$javac" --release 8 -encoding UTF-8 -Xlint:all -cp "$classes" -d "$work/app" \
  "$here/ShrinkApp.java"
(cd "$work/app" && jar --create --file "$work/app.jar" .)

# The Java 8 platform classes for ProGuard's view of the library: this
# ProGuard cannot read the running JDK's own (scripts/java8_api_jar.sh).
JAVAC=$javac bash "$here/../../../../scripts/java8_api_jar.sh" "$work/java8-api.jar"

# The settings of an app's release build (optimise, obfuscate, repackage),
# the app's own entry point kept, and the binding's rules or none.
shrink() {  # name, rule files...
  local name=$1
  shift
  local cfg=$work/$name.pro
  {
    echo "-injars $work/app.jar"
    echo "-injars $classes(!META-INF/**)"
    echo "-outjars $work/$name.jar"
    echo "-libraryjars $work/java8-api.jar"
    echo "-allowaccessmodification"
    echo "-repackageclasses ''"
    echo "-printmapping $work/$name.map"
    echo "-keep public class ShrinkApp { public static void main(java.lang.String[]); }"
    for r in "$@"; do echo "-include $r"; done
  } >"$cfg"
  "$proguard" "@$cfg" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "ProGuard failed ($name)"; }
}
shrink with-rules "${rules[@]}"
shrink without-rules

# Obfuscated for real: the client class is renamed, the glue's class is not.
grep -q '^org\.qdvip\.QdvipClient -> org\.qdvip\.QdvipClient:' "$work/with-rules.map" &&
  fail "QdvipClient kept its name: nothing was obfuscated"
grep -q '^org\.qdvip\.Native -> org\.qdvip\.Native:' "$work/with-rules.map" ||
  fail "the rules did not keep org.qdvip.Native"

coproc SRV { exec "$server" --exit-on-eof --quiet; }
trap 'kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true' EXIT
read -r -t 20 ports <&"${SRV[0]}" || fail "the reference server printed no ports"
vip_port=${ports#vip_port=}
vip_port=${vip_port%% *}
hub_port=${ports##*hub_port=}

run() {  # jar, output file
  env ${QD_APP_PRELOAD:+LD_PRELOAD="$QD_APP_PRELOAD"} "$java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$1" ShrinkApp \
    127.0.0.1 "$vip_port" 127.0.0.1 "$hub_port" >"$2" 2>&1
}

out=$work/with-rules.out
run "$work/with-rules.jar" "$out" || { cat "$out"; fail "the app shrunk with the rules failed"; }
cat "$out"
for want in \
  "query flux: result 0, capacity 10737418240, remain 10737418240" \
  "commit accelerate: result 0, remain 7516192768, task needed 3221225472, known true" \
  "query VIP server: result 0, url http://vip1.example.net/dl/debian-live-12.iso, cookie vipsession=5d41402abc4b2a76" \
  "enter channel: result 0, 2 peers, 2 servers, verify VFY-1F0C5E3A-01" \
  "  peer PEERA00000000001 at 10.0.0.11 tcp 8801 udp 8802" \
  "query CDN hub: result 0, 2 peers" \
  "resource exists: true" \
  "commit collect task: done" \
  "enqueued enterHighSpeedChannel: result 0, 2 peers, on qdvip-callback" \
  "cancelled queryFlux: code 109, sent false" \
  "query VIP server without a commit: code 8 (" \
  "disconnect: done" \
  "trace kinds [CALL_END, CONNECT, REPLY, REPLY_RAW, REQUEST]" \
  "trace calls [QDQVR_AccelerateResourceExist, QDQVR_CommitAccelerate, QDQVR_CommitCollectTask, QDQVR_EnterHighSpeedChannelImmediate, QDQVR_QueryAccelerateCdnPeer, QDQVR_QueryAccelerateVipServer, QDQVR_QueryVipHighSpeedFlux]" \
  "trace events some, token never seen, first TraceEvent{" \
  "session done"; do
  grep -qF -- "$want" "$out" || fail "output lacks: $want"
done
if grep -qE 'WARNING in native method|WARNING: JNI|FATAL ERROR in native method' "$out"; then
  fail "the JVM's JNI checks reported the glue"
fi
# The collect report reached the server, with the task's referring page.
collects=$(python3 -c 'import sys, urllib.request
print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
  "http://127.0.0.1:$vip_port/_control/collects") ||
  fail "the server's collect reports could not be read"
grep -qF '"refer_url":"http://downloads.example.org/"' <<<"$collects" ||
  fail "the collect report did not arrive: $collects"

out=$work/without-rules.out
if run "$work/without-rules.jar" "$out"; then
  cat "$out"
  fail "the app shrunk without the binding's rules ran: the test cannot fail"
fi
grep -qE 'UnsatisfiedLinkError|NoSuchMethodError' "$out" ||
  { cat "$out"; fail "the app shrunk without the rules failed, but not at the JNI boundary"; }
echo "without the rules: $(grep -m1 -oE '(UnsatisfiedLinkError|NoSuchMethodError).*' "$out")"
echo "shrink test: passed"
