#!/bin/sh
# Installs the build tree into a scratch prefix and makes the Debian packages:
# every installed program has its man page, every library its soname link,
# and each package holds files.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

# DESTDIR keeps files with absolute destinations (/etc) inside the scratch
# directory as well.
DESTDIR=$scratch cmake --install "$build" --prefix /usr >/dev/null
for prog in "$scratch"/usr/bin/* "$scratch"/usr/sbin/*; do
    [ -e "$prog" ] || continue
    name=$(basename "$prog")
    if ! ls "$scratch"/usr/share/man/man*/"$name".[0-9] >/dev/null 2>&1; then
        echo "FAIL no man page for $name"; fail=1
    fi
done
for lib in "$scratch"/usr/lib/*/*.so.*.* "$scratch"/usr/lib/*.so.*.*; do
    [ -f "$lib" ] || continue
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ -z "$soname" ] || [ ! -e "$(dirname "$lib")/$soname" ]; then
        echo "FAIL $lib: soname link '$soname' missing"; fail=1
    fi
done
find "$scratch/usr" -type f | sed "s|$scratch||" | sort

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/deb" >/dev/null
count=0
for deb in "$scratch"/deb/*.deb; do
    [ -f "$deb" ] || continue
    count=$((count + 1))
    files=$(dpkg-deb -c "$deb" | grep -vc '/$' || true)
    echo "package $(basename "$deb"): $files files"
    [ "$files" -gt 0 ] || { echo "FAIL empty package $deb"; fail=1; }
done
[ "$count" -gt 0 ] || { echo "FAIL no package made"; fail=1; }
exit $fail
