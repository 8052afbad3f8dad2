#!/bin/sh
# Installs the build tree under a scratch DESTDIR with its configured prefix:
# every installed program has its man page, every library its soname link,
# and the service unit starts the installed daemon, passes systemd's checks
# and is sandboxed (an exposure of 2.0 or less is "OK" in systemd's scale).
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

# DESTDIR keeps everything in the scratch tree, also what goes to an
# absolute directory such as the Debian build's /lib/systemd/system.
DESTDIR=$scratch cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
top=$scratch$prefix
find "$scratch" -type f | sed "s|$scratch||" | sort

for prog in "$top"/bin/* "$top"/sbin/*; do
    [ -e "$prog" ] || continue
    name=$(basename "$prog")
    ls "$top"/share/man/man*/"$name".[0-9] >/dev/null 2>&1 || bad "no man page for $name"
done
for lib in "$top"/lib/*/*.so.*.* "$top"/lib/*.so.*.*; do
    [ -f "$lib" ] || continue
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ -z "$soname" ] || [ ! -e "$(dirname "$lib")/$soname" ]; then
        bad "$lib: soname link '$soname' missing"
    fi
done

if [ -f "$top/sbin/loadhub" ]; then
    unit=$(find "$scratch" -name loadhub.service -path '*/systemd/system/*')
    if [ -z "$unit" ]; then
        bad "no loadhub.service installed"
    else
        # The manual that Documentation= names is checked here, since man(1)
        # would look only in the system's own directories.
        [ -f "$top/share/man/man8/loadhub.8" ] || bad "no loadhub(8) for the unit"
        "$(dirname "$0")/unit_check.sh" "$scratch" "$unit" "$prefix/sbin/loadhub" || bad "the unit's checks"
    fi
fi
# Installed under another prefix than the configured one (--prefix), the
# selection tools put nothing outside it: their configuration names the
# database directory under it, and the installed programs find their
# libraries (through their RUNPATH, or where the loader is told) and run
# with that configuration, as README shows.
if [ -f "$top/bin/optella-list" ]; then
    other=$scratch/other
    cmake --install "$build" --prefix "$other" >/dev/null
    outside=$(grep -v "^$other/" "$build/install_manifest.txt" || true)
    [ -z "$outside" ] || bad "--prefix $other installed outside it: $outside"
    config=$other/etc/optella/optella.xml
    [ -d "$other/var/lib/optella" ] || bad "no database directory $other/var/lib/optella"
    grep -q "<current>$other/var/lib/optella</current>" "$config" ||
        bad "$config does not name $other/var/lib/optella"
    libdir=$(dirname "$(find "$other" -name liboptella.so.0)")
    if readelf -d "$other/bin/optella-list" | grep -q RUNPATH; then
        libdir=
    fi
    mkdir "$other/links"
    if ! LD_LIBRARY_PATH=$libdir "$other/bin/optella-register" -c "$config" \
        --add editor "$other/links/editor" /bin/sh 50 ||
        [ "$(LD_LIBRARY_PATH=$libdir "$other/bin/optella-list" -c "$config" -a)" != editor ] ||
        [ "$(readlink "$other/links/editor")" != /bin/sh ]; then
        bad "the tools installed under $other do not run there"
    fi
fi
finish installation
