#!/usr/bin/env bash
# Packages the AAR from stand-in install trees with scripts/package_aar.sh
# and checks it as Android's build would take it: the file list, the
# manifest, Java 8 class files, the keep rules, each object's ABI and the 16
# KB alignment of the 64-bit ones, each one's build ID; the sources jar and
# the POM. Also that the script refuses what it must: objects that are not
# NDK builds without --stand-ins, a 64-bit object linked for 4 KB pages, an
# object of another ABI, an object without a build ID; and that a refused
# run leaves the earlier output as it was, with nothing of its own behind.
#
#   aar_test.sh WORK PROBE_4K ABI=INSTALL_TREE...
#
# PROBE_4K is a 64-bit (x86_64) shared object linked for 4 KB pages.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "$1") probe=$(realpath "$2")
shift 2
trees=("$@")
package=$root/scripts/package_aar.sh
version=$(sed -nE 's/^project\(qdvip VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")

fail() {
  echo "AAR test: $*" >&2
  exit 1
}
rm -rf "$work"
mkdir -p "$work"

# Refusals: each must fail, for its own reason.
refuses() {  # expected message, package_aar arguments...
  local want=$1 rc=0
  shift
  bash "$package" --out "$work/refused" "$@" >"$work/refused.log" 2>&1 || rc=$?
  [ "$rc" -ne 0 ] || fail "package_aar accepted: $*"
  grep -qF -- "$want" "$work/refused.log" || { cat "$work/refused.log"; fail "refused for another reason: $*"; }
}
refuses "no .note.android.ident note" "${trees[@]}"
x86_64_tree=
for t in "${trees[@]}"; do [ "${t%%=*}" = x86_64 ] && x86_64_tree=${t#*=}; done
[ -n "$x86_64_tree" ] || fail "no x86_64 tree given"
mkdir -p "$work/4k/lib"
cp "$probe" "$work/4k/lib/libqdvip.so"
cp -L "$x86_64_tree"/lib*/libqdvip_jni.so "$work/4k/lib/"
refuses "not aligned for 16 KB pages" --stand-ins --jar "$(find "$x86_64_tree" -name qdvip.jar | head -1)" \
  "x86_64=$work/4k"
refuses "not arm64-v8a" --stand-ins "arm64-v8a=$x86_64_tree"
# The library as linked with --build-id=none.
mkdir -p "$work/no-build-id/lib"
objcopy --remove-section .note.gnu.build-id "$(find "$x86_64_tree" -path '*/lib*/libqdvip.so' | head -1)" \
  "$work/no-build-id/lib/libqdvip.so"
cp -L "$x86_64_tree"/lib*/libqdvip_jni.so "$work/no-build-id/lib/"
refuses "has no build ID" --stand-ins --jar "$(find "$x86_64_tree" -name qdvip.jar | head -1)" \
  "x86_64=$work/no-build-id"

bash "$package" --stand-ins --out "$work/out" --repo "$work/repo" "${trees[@]}" >/dev/null
aar=$work/out/qdvip-$version.aar
[ -f "$aar" ] || fail "no $aar"

# A refused run into the same folder: the earlier archive, sources jar and
# POM stay, byte for byte, and no staging is left.
outputs=("qdvip-$version.aar" "qdvip-$version-sources.jar" "qdvip-$version.pom")
ktx=0
if [ -e "$work/out/qdvip-ktx-$version.aar" ]; then
  ktx=1
  outputs+=("qdvip-ktx-$version.aar" "qdvip-ktx-$version-sources.jar" "qdvip-ktx-$version.pom")
fi
before=$(cd "$work/out" && sha1sum "${outputs[@]}")
rc=0
bash "$package" --stand-ins --out "$work/out" --jar "$(find "$x86_64_tree" -name qdvip.jar | head -1)" \
  "x86_64=$work/4k" >"$work/refused.log" 2>&1 || rc=$?
[ "$rc" -ne 0 ] || fail "package_aar accepted a 4 KB object into the earlier output"
[ "$(cd "$work/out" && sha1sum "${outputs[@]}" 2>&1)" = "$before" ] ||
  fail "a refused run changed or removed the earlier output"
left=$(find "$work/out" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
[ "$left" = "$(printf '%s\n' "${outputs[@]}" | sort)" ] ||
  fail "a refused run left behind: $(tr '\n' ' ' <<<"$left")"

python3 - "$work/out" "$version" "$root" "$ktx" "${trees[@]%%=*}" <<'PY'
import sys, zipfile, xml.etree.ElementTree as ET
out, version, root, ktx, abis = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == '1', sys.argv[5:]
errors = []
def check(ok, what):
    if not ok: errors.append(what)

aar = zipfile.ZipFile(f'{out}/qdvip-{version}.aar')
names = sorted(aar.namelist())
want = sorted(['AndroidManifest.xml', 'R.txt', 'classes.jar', 'proguard.txt'] +
              [f'jni/{a}/{lib}' for a in abis for lib in ('libqdvip.so', 'libqdvip_jni.so')])
check(names == want, f'AAR entries {names}, want {want}')
check(aar.read('R.txt') == b'', 'R.txt is not empty')

ns = '{http://schemas.android.com/apk/res/android}'
manifest = ET.fromstring(aar.read('AndroidManifest.xml'))
check(manifest.tag == 'manifest' and manifest.get('package') == 'org.qdvip',
      'manifest package is not org.qdvip')
sdk = manifest.find('uses-sdk')
check(sdk is not None and sdk.get(ns + 'minSdkVersion') == '21', 'minSdkVersion is not 21')

rules = open(f'{root}/bindings/java/proguard-rules.pro', 'rb').read()
check(aar.read('proguard.txt') == rules, 'proguard.txt differs from bindings/java/proguard-rules.pro')
import io
classes = zipfile.ZipFile(io.BytesIO(aar.read('classes.jar')))
check(classes.read('META-INF/proguard/proguard-rules.pro') == rules,
      "the jar's keep rules differ from bindings/java/proguard-rules.pro")
class_files = [n for n in classes.namelist() if n.endswith('.class')]
check('org/qdvip/Native.class' in class_files and 'org/qdvip/QdvipClient.class' in class_files,
      'classes.jar lacks the binding')
for n in class_files:
    head = classes.read(n)[:8]
    major = int.from_bytes(head[6:8], 'big')
    check(head[:4] == b'\xca\xfe\xba\xbe' and major == 52, f'{n}: class file version {major}, not 52 (Java 8)')

src = zipfile.ZipFile(f'{out}/qdvip-{version}-sources.jar')
check('org/qdvip/QdvipClient.java' in src.namelist(), 'sources jar lacks org/qdvip/QdvipClient.java')
m = '{http://maven.apache.org/POM/4.0.0}'
pom = ET.parse(f'{out}/qdvip-{version}.pom').getroot()
coords = [pom.findtext(m + k) for k in ('groupId', 'artifactId', 'version', 'packaging')]
check(coords == ['org.qdvip', 'qdvip', version, 'aar'], f'POM coordinates {coords}')

# The Kotlin layer's archive: Java 8 classes of org.qdvip.ktx, no native
# code, and a POM that depends on the binding and on the least coroutines.
if ktx:
    k = zipfile.ZipFile(f'{out}/qdvip-ktx-{version}.aar')
    check(sorted(k.namelist()) == ['AndroidManifest.xml', 'R.txt', 'classes.jar'],
          f'Kotlin AAR entries {sorted(k.namelist())}')
    km = ET.fromstring(k.read('AndroidManifest.xml'))
    check(km.get('package') == 'org.qdvip.ktx', 'Kotlin manifest package is not org.qdvip.ktx')
    kc = zipfile.ZipFile(io.BytesIO(k.read('classes.jar')))
    kclasses = [n for n in kc.namelist() if n.endswith('.class')]
    check('org/qdvip/ktx/SuspendingClient.class' in kclasses, 'Kotlin classes.jar lacks the layer')
    check(all(n.startswith('org/qdvip/ktx/') for n in kclasses), 'Kotlin classes.jar holds others')
    for n in kclasses:
        major = int.from_bytes(kc.read(n)[6:8], 'big')
        check(major == 52, f'{n}: class file version {major}, not 52 (Java 8)')
    ks = zipfile.ZipFile(f'{out}/qdvip-ktx-{version}-sources.jar')
    check('org/qdvip/ktx/Coroutines.kt' in ks.namelist(), 'Kotlin sources jar lacks Coroutines.kt')
    kp = ET.parse(f'{out}/qdvip-ktx-{version}.pom').getroot()
    kcoords = [kp.findtext(m + x) for x in ('groupId', 'artifactId', 'version', 'packaging')]
    check(kcoords == ['org.qdvip', 'qdvip-ktx', version, 'aar'], f'Kotlin POM coordinates {kcoords}')
    deps = {(d.findtext(m + 'groupId'), d.findtext(m + 'artifactId')): d.findtext(m + 'version')
            for d in kp.iter(m + 'dependency')}
    check(deps.get(('org.qdvip', 'qdvip')) == version, f'Kotlin POM: binding dependency {deps}')
    # Plain versions: a minimum in Gradle's resolution, which a newer one
    # the app asks for wins over.
    check(deps.get(('org.jetbrains.kotlinx', 'kotlinx-coroutines-core')) == '1.0.1',
          f'Kotlin POM: coroutines dependency {deps}')
    check(deps.get(('org.jetbrains.kotlin', 'kotlin-stdlib')) == '1.3.31',
          f'Kotlin POM: stdlib dependency {deps}')

for e in errors: print('AAR test:', e)
sys.exit(1 if errors else 0)
PY

# Each object: the ABI its folder names, and the page alignment.
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$aar")
for abi in "${trees[@]%%=*}"; do
  case $abi in
  armeabi-v7a) want="ELF32 ARM" ;;
  arm64-v8a) want="ELF64 AArch64" ;;
  x86) want="ELF32 Intel 80386" ;;
  x86_64) want="ELF64 Advanced Micro Devices X86-64" ;;
  esac
  for lib in libqdvip.so libqdvip_jni.so; do
    obj=$work/unpacked/jni/$abi/$lib
    got=$(readelf -hW "$obj" | awk -F: '/^ *Class:/ {gsub(/ /, "", $2); c = $2}
      /^ *Machine:/ {sub(/^ +/, "", $2); m = $2} END {print c " " m}')
    [ "$got" = "$want" ] || fail "jni/$abi/$lib is $got, not $want"
    readelf -nW "$obj" | grep -qF NT_GNU_BUILD_ID || fail "jni/$abi/$lib has no build ID"
  done
done
(cd "$work/unpacked" && bash "$root/scripts/check_page_align.sh" jni/*/*.so)
for f in "${outputs[@]}"; do
  artifact=qdvip
  case $f in qdvip-ktx-*) artifact=qdvip-ktx ;; esac
  repo_dir=$work/repo/org/qdvip/$artifact/$version
  [ "$(cat "$repo_dir/$f.sha1")" = "$(sha1sum "$repo_dir/$f" | cut -d' ' -f1)" ] ||
    fail "the repository's $f and its checksum differ"
done
echo "AAR: $(unzip -Z1 "$aar" | tr '\n' ' ')"
echo "AAR test: passed"
