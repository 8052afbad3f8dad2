#!/bin/sh
# Installs the build tree into a scratch prefix: every installed program has
# its man page, every library its soname link, and the service unit starts
# the installed daemon, passes systemd's checks and is sandboxed (an exposure
# of 2.0 or less is "OK" in systemd's own scale).
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
prefix=$scratch/usr

cmake --install "$build" --prefix "$prefix" >/dev/null
for prog in "$prefix"/bin/* "$prefix"/sbin/*; do
    [ -e "$prog" ] || continue
    name=$(basename "$prog")
    if ! ls "$prefix"/share/man/man*/"$name".[0-9] >/dev/null 2>&1; then
        echo "FAIL no man page for $name"; fail=1
    fi
done
for lib in "$prefix"/lib/*/*.so.*.* "$prefix"/lib/*.so.*.*; do
    [ -f "$lib" ] || continue
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ -z "$soname" ] || [ ! -e "$(dirname "$lib")/$soname" ]; then
        echo "FAIL $lib: soname link '$soname' missing"; fail=1
    fi
done

unit=$prefix/lib/systemd/system/loadhub.service
if [ -f "$prefix/sbin/loadhub" ]; then
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    if [ "$exec_start" != "$prefix/sbin/loadhub" ]; then
        echo "FAIL $unit starts '$exec_start', not the installed $prefix/sbin/loadhub"; fail=1
    fi
    # The manual named by Documentation= is checked here; man(1) would
    # look for it only in the system's own directories.
    [ -f "$prefix/share/man/man8/loadhub.8" ] || { echo "FAIL no loadhub(8) for the unit"; fail=1; }
    systemd-analyze verify --man=no "$unit" || { echo "FAIL systemd-analyze verify $unit"; fail=1; }
    if ! exposure=$(systemd-analyze security --offline=true --threshold=20 "$unit"); then
        echo "FAIL $unit is exposed beyond 2.0"; fail=1
    fi
    printf '%s\n' "$exposure" | tail -n 1
fi

find "$prefix" -type f | sed "s|$scratch||" | sort
exit $fail
