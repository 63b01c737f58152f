#!/usr/bin/env bash
# Makes a jar of the Java 8 platform classes, for ProGuard's -libraryjars
# when ProGuard runs on a newer JDK. Debian's ProGuard 6.2.2 reads class
# files up to version 57 and refuses a JDK 17's jmods ("Unsupported version
# number [61.0]"); the JDK's own description of the Java 8 API (lib/ct.sym,
# what javac --release 8 reads) is taken instead, each class's file version
# set to 52. R8 in the Android Gradle Plugin needs none of this.
#
#   java8_api_jar.sh OUT.jar
#
# The JDK is that of JAVAC (default: javac on the PATH).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: java8_api_jar.sh OUT.jar" >&2; exit 2; }
javac=${JAVAC:-javac}
javac_path=$(command -v "$javac") || { echo "java8_api_jar: no $javac" >&2; exit 1; }
jdk=$(dirname "$(dirname "$(readlink -f "$javac_path")")")
[ -f "$jdk/lib/ct.sym" ] || { echo "java8_api_jar: $jdk has no lib/ct.sym" >&2; exit 1; }
python3 - "$jdk/lib/ct.sym" "$1" <<'PY'
import sys, zipfile
src, dst = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2], 'w')
seen = set()
for name in src.namelist():
    release, _, rest = name.partition('/')
    if '8' not in release or not rest.endswith('.sig'):
        continue
    path = rest.split('/', 1)[1][:-4] + '.class'   # drop the module directory
    if path in seen:
        continue
    seen.add(path)
    data = bytearray(src.read(name))
    data[6:8] = (52).to_bytes(2, 'big')
    dst.writestr(path, bytes(data))
dst.close()
if not seen:
    sys.exit('java8_api_jar: no Java 8 classes in ' + sys.argv[1])
PY
