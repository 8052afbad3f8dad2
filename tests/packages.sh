#!/usr/bin/env bash
# Builds the source package and the Debian packages from a copy of the
# tree in OUT, since dpkg-buildpackage writes them next to the tree it
# builds, then checks them all with package_test.sh.  The tests are left out
# of the package build: the native build has run them on the same sources.
# ./build.sh deb runs it.
#   tests/packages.sh [OUT]      (default: build/deb of the tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/deb}
echo "== building the Debian packages in $out"
rm -rf "$out"
mkdir -p "$out/syskit"
out=$(cd "$out" && pwd)
tar -C "$top" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . |
    tar -xf - -C "$out/syskit"
if ! (cd "$out/syskit" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -Pnocheck -j"$(nproc)") \
    >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log"
    echo "packages: dpkg-buildpackage failed" >&2
    exit 1
fi
rm -rf "$out/syskit"
"$top/tests/package_test.sh" "$out"
