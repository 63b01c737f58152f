#!/usr/bin/env bash
# Makes the Android library archive of the binding, qdvip-<version>.aar, and
# beside it qdvip-<version>-sources.jar and qdvip-<version>.pom, so that a
# team can publish it to its own Maven repository (org.qdvip:qdvip:<version>,
# packaging aar) and depend on it by coordinates. With the Kotlin layer's jar
# (--ktx-jar, or share/java/qdvip-ktx.jar of the first tree that has one) it
# also makes qdvip-ktx-<version>.aar with its sources jar and POM
# (org.qdvip:qdvip-ktx:<version>, which depends on org.qdvip:qdvip and on
# kotlinx-coroutines-core 1.0.1 or later: a plain version, which Gradle
# reads as a minimum and resolves up to the app's own).
#
#   package_aar.sh [--stand-ins] [--version V] [--min-sdk N] [--jar JAR]
#                  [--ktx-jar JAR] [--out DIR] [--repo DIR] ABI=INSTALL_TREE...
#
# Each ABI (armeabi-v7a, arm64-v8a, x86, x86_64) names an install tree of a
# build for it (`cmake --install BUILD --prefix TREE`): its lib/ holds
# libqdvip.so and libqdvip_jni.so, which go to jni/<abi>/. The binding's jar
# (classes.jar) is --jar, or share/java/qdvip.jar of the first tree that has
# one. Refused: an object whose ELF class or machine is not its ABI's; an
# object without the NDK's .note.android.ident note (not an Android build)
# unless --stand-ins says the objects are stand-ins built without the NDK;
# a 64-bit object with a LOAD segment aligned below 16 KB; an object without
# a build ID (an NT_GNU_BUILD_ID note), by which Android's tombstones and
# Play Console's native symbols find a crash's symbols. --repo DIR also
# lays the three files out as a Maven repository in DIR.
#
# Everything is made in a temporary folder inside DIR and moved into place
# only when every check has passed: a refused run leaves an earlier output
# as it was.
#
# Defaults: the project's version (CMakeLists.txt), minimum SDK 21 (the
# presets' ANDROID_PLATFORM), out build/aar.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stand_ins=0 version= min_sdk=21 jar= ktx_jar= out=build/aar repo=
# The least versions the Kotlin layer is built and tested against.
coroutines_min=1.0.1 kotlin_min=1.3.31
trees=()
while [ $# -gt 0 ]; do
  case $1 in
  --stand-ins) stand_ins=1 ;;
  --version) version=$2; shift ;;
  --min-sdk) min_sdk=$2; shift ;;
  --jar) jar=$2; shift ;;
  --ktx-jar) ktx_jar=$2; shift ;;
  --out) out=$2; shift ;;
  --repo) repo=$2; shift ;;
  *=*) trees+=("$1") ;;
  *) echo "package_aar: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
fail() {
  echo "package_aar: $*" >&2
  exit 1
}
[ ${#trees[@]} -gt 0 ] || fail "no ABI=INSTALL_TREE given"
if [ -z "$version" ]; then
  version=$(sed -nE 's/^project\(qdvip VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
fi
[[ $min_sdk =~ ^[0-9]+$ ]] || fail "minimum SDK $min_sdk is not a number"
readelf=${READELF:-readelf}

# ELF class and machine (as readelf names them) of each ABI.
abi_elf() {
  case $1 in
  armeabi-v7a) echo "ELF32 ARM" ;;
  arm64-v8a) echo "ELF64 AArch64" ;;
  x86) echo "ELF32 Intel 80386" ;;
  x86_64) echo "ELF64 Advanced Micro Devices X86-64" ;;
  *) return 1 ;;
  esac
}

check_object() {  # abi, file
  local abi=$1 obj=$2 header class machine
  header=$("$readelf" -hW "$obj" 2>/dev/null) || fail "$obj is not an ELF object"
  class=$(awk -F: '/^ *Class:/ {gsub(/ /, "", $2); print $2}' <<<"$header")
  machine=$(awk -F: '/^ *Machine:/ {sub(/^ +/, "", $2); print $2}' <<<"$header")
  [ "$class $machine" = "$(abi_elf "$abi")" ] ||
    fail "$obj is $class $machine, not $abi ($(abi_elf "$abi"))"
  grep -q 'Type: *DYN' <<<"$header" || fail "$obj is not a shared object"
  if ! "$readelf" -SW "$obj" | grep -qF .note.android.ident; then
    [ "$stand_ins" = 1 ] ||
      fail "$obj has no .note.android.ident note: not an NDK build (--stand-ins for stand-ins)"
  fi
  "$readelf" -nW "$obj" | grep -qF NT_GNU_BUILD_ID ||
    fail "$obj has no build ID (NT_GNU_BUILD_ID note): its crashes could not be symbolicated"
  if [ "$class" = ELF64 ]; then
    READELF=$readelf bash "$root/scripts/check_page_align.sh" "$obj" >/dev/null ||
      fail "$obj is 64-bit and not aligned for 16 KB pages: $(READELF=$readelf bash \
        "$root/scripts/check_page_align.sh" "$obj" | sed 's/^FAIL [^(]*//')"
  fi
}

name=qdvip-$version
mkdir -p "$out"
out=$(cd "$out" && pwd)
tmp=$(mktemp -d "$out/.$name.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
stage=$tmp/stage
mkdir -p "$stage"

seen=" "
for entry in "${trees[@]}"; do
  abi=${entry%%=*} tree=${entry#*=}
  abi_elf "$abi" >/dev/null || fail "unknown ABI $abi (armeabi-v7a, arm64-v8a, x86, x86_64)"
  case $seen in *" $abi "*) fail "$abi given twice" ;; esac
  seen+="$abi "
  [ -d "$tree" ] || fail "$tree: no such install tree"
  mkdir -p "$stage/jni/$abi"
  for lib in libqdvip.so libqdvip_jni.so; do
    found=$(find "$tree" -path "*/lib*/$lib" \( -type f -o -type l \) | sort | head -1)
    [ -n "$found" ] || fail "$tree has no $lib"
    check_object "$abi" "$found"
    # The file itself (an installed host build's libqdvip.so is a link).
    cp -L "$found" "$stage/jni/$abi/$lib"
  done
  if [ -z "$jar" ] && [ -e "$tree/share/java/qdvip.jar" ]; then
    jar=$tree/share/java/qdvip.jar
  fi
  if [ -z "$ktx_jar" ] && [ -e "$tree/share/java/qdvip-ktx.jar" ]; then
    ktx_jar=$tree/share/java/qdvip-ktx.jar
  fi
done
[ -n "$jar" ] || fail "no binding jar: none of the trees has share/java/qdvip.jar (--jar)"
cp -L "$jar" "$stage/classes.jar"
unzip -l "$stage/classes.jar" | grep -q 'org/qdvip/Native.class' || fail "$jar is not the binding"

# The consumer keep rules: R8 applies them to the app that depends on the AAR.
cp "$root/bindings/java/proguard-rules.pro" "$stage/proguard.txt"
: >"$stage/R.txt"
# The library connects to the service: the permission merges into the app.
cat >"$stage/AndroidManifest.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="org.qdvip">

    <uses-sdk android:minSdkVersion="$min_sdk" />

    <uses-permission android:name="android.permission.INTERNET" />

</manifest>
XML

# Zip archives with their entries in a fixed order and a fixed time, so that
# the same inputs give the same bytes.
zipdir() {  # dir, archive
  python3 - "$1" "$2" <<'PY'
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as z:
    for top, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(top, f)
            info = zipfile.ZipInfo(os.path.relpath(path, src), (1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            with open(path, 'rb') as fh:
                z.writestr(info, fh.read())
PY
}
zipdir "$stage" "$tmp/$name.aar"

sources=$tmp/sources
mkdir -p "$sources"
cp -r "$root/bindings/java/src/main/java/." "$sources/"
zipdir "$sources" "$tmp/$name-sources.jar"

cat >"$tmp/$name.pom" <<POM
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 http://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>org.qdvip</groupId>
  <artifactId>qdvip</artifactId>
  <version>$version</version>
  <packaging>aar</packaging>
  <name>qdvip</name>
  <description>Client of the high speed channel service: libqdvip.so, its JNI glue and the org.qdvip Java binding</description>
</project>
POM

outputs=("$name.aar" "$name-sources.jar" "$name.pom")

# The Kotlin layer: an AAR of its own, no native code, over the binding's.
if [ -n "$ktx_jar" ]; then
  ktx=qdvip-ktx-$version
  kstage=$tmp/ktx-stage
  mkdir -p "$kstage"
  cp -L "$ktx_jar" "$kstage/classes.jar"
  unzip -l "$kstage/classes.jar" | grep -q 'org/qdvip/ktx/SuspendingClient.class' ||
    fail "$ktx_jar is not the Kotlin layer"
  : >"$kstage/R.txt"
  cat >"$kstage/AndroidManifest.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="org.qdvip.ktx">

    <uses-sdk android:minSdkVersion="$min_sdk" />

</manifest>
XML
  zipdir "$kstage" "$tmp/$ktx.aar"
  ksources=$tmp/ktx-sources
  mkdir -p "$ksources"
  cp -r "$root/bindings/kotlin/src/main/kotlin/." "$ksources/"
  zipdir "$ksources" "$tmp/$ktx-sources.jar"
  cat >"$tmp/$ktx.pom" <<POM
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 http://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>org.qdvip</groupId>
  <artifactId>qdvip-ktx</artifactId>
  <version>$version</version>
  <packaging>aar</packaging>
  <name>qdvip-ktx</name>
  <description>Kotlin coroutines for the org.qdvip binding: a suspend function per service call</description>
  <dependencies>
    <dependency>
      <groupId>org.qdvip</groupId>
      <artifactId>qdvip</artifactId>
      <version>$version</version>
      <type>aar</type>
    </dependency>
    <dependency>
      <groupId>org.jetbrains.kotlinx</groupId>
      <artifactId>kotlinx-coroutines-core</artifactId>
      <version>$coroutines_min</version>
    </dependency>
    <dependency>
      <groupId>org.jetbrains.kotlin</groupId>
      <artifactId>kotlin-stdlib</artifactId>
      <version>$kotlin_min</version>
    </dependency>
  </dependencies>
</project>
POM
  outputs+=("$ktx.aar" "$ktx-sources.jar" "$ktx.pom")
fi

for f in "${outputs[@]}"; do
  mv -f "$tmp/$f" "$out/$f"
done

if [ -n "$repo" ]; then
  for f in "${outputs[@]}"; do
    artifact=qdvip
    case $f in qdvip-ktx-*) artifact=qdvip-ktx ;; esac
    dir=$repo/org/qdvip/$artifact/$version
    mkdir -p "$dir"
    cp "$out/$f" "$dir/$f"
    sha1sum "$dir/$f" | cut -d' ' -f1 >"$dir/$f.sha1"
    md5sum "$dir/$f" | cut -d' ' -f1 >"$dir/$f.md5"
  done
fi
echo "$out/$name.aar"
