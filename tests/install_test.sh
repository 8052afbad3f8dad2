#!/bin/sh
# Installs the build tree under a scratch DESTDIR with its configured prefix:
# every program and library the tree makes is there, every program has its
# man page, every library its soname link, and the service unit starts the
# installed daemon, passes systemd's checks and is sandboxed (an exposure of
# 2.0 or less is "OK" in systemd's scale).  A file that should be there and
# is not fails the test.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

# What the native build installs: programs by directory, and libraries by
# soname.
bin_programs="execgate loadsend optella-list optella-register optella-setup optella-update
    padlite qavpack qavsfxjr"
sbin_programs="erase-ldconfig libcache-refresh loadhub nssrepair-run update user-uid"
libraries="libkelp.so.1 liboptella.so.0 libpam_credpair.so.1"

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# A directory as configured: relative ones lie under the prefix ($2).
under() {
    case $1 in
    /*) echo "$1" ;;
    *) echo "$2/$1" ;;
    esac
}

# DESTDIR keeps everything in the scratch tree, also what goes to an
# absolute directory such as the Debian build's /lib/systemd/system.
DESTDIR=$scratch/root cmake --install "$build" >/dev/null
prefix=$(cached CMAKE_INSTALL_PREFIX)
root=$scratch/root
top=$root$prefix
libdir=$root$(under "$(cached CMAKE_INSTALL_LIBDIR)" "$prefix")
unitdir=$(under "$(cached SYSKIT_SYSTEMD_UNITDIR)" "$prefix")
find "$root" -type f | sed "s|$root||" | sort

for name in $bin_programs; do
    [ -x "$top/bin/$name" ] || bad "no $prefix/bin/$name"
done
for name in $sbin_programs; do
    [ -x "$top/sbin/$name" ] || bad "no $prefix/sbin/$name"
done
for name in $bin_programs $sbin_programs; do
    ls "$top"/share/man/man*/"$name".[0-9] >/dev/null 2>&1 || bad "no man page for $name"
done
for soname in $libraries; do
    lib=$libdir/$soname
    if [ ! -e "$lib" ]; then
        bad "no $lib"
    elif [ "$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" != "$soname" ]; then
        bad "$lib: not the soname of the file it links to"
    fi
done
for lib in "$libdir"/*.so.*.*; do
    [ -f "$lib" ] || continue
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ -z "$soname" ] || [ ! -e "$libdir/$soname" ]; then
        bad "$lib: soname link '$soname' missing"
    fi
done

unit=$root$unitdir/loadhub.service
if [ ! -f "$unit" ]; then
    bad "no $unitdir/loadhub.service"
else
    # The manual that Documentation= names is checked here, since man(1)
    # would look only in the system's own directories.
    [ -f "$top/share/man/man8/loadhub.8" ] || bad "no loadhub(8) for the unit"
    "$(dirname "$0")/unit_check.sh" "$root" "$unit" "$prefix/sbin/loadhub" || bad "the unit's checks"
fi

# Installed under another prefix than the configured one (--prefix), the
# tree puts nothing outside it but what goes to a directory configured as
# absolute (the unit's, in the Debian build).  DESTDIR keeps that one in
# the scratch tree too, and a link at the prefix makes the files appear
# where they were installed for: the selection tools' configuration names
# the database directory under it, and the installed programs find their
# libraries (through their RUNPATH, or where the loader is told) and run
# with that configuration, as README shows.
other=$scratch/other
DESTDIR=$scratch/moved cmake --install "$build" --prefix "$other" >/dev/null
outside=$(grep -v -e "^$other/" -e "^$unitdir/" "$build/install_manifest.txt" || true)
[ -z "$outside" ] || bad "--prefix $other installed outside it: $outside"
ln -s "$scratch/moved$other" "$other"
config=$other/etc/optella/optella.xml
[ -d "$other/var/lib/optella" ] || bad "no database directory $other/var/lib/optella"
grep -q "<current>$other/var/lib/optella</current>" "$config" ||
    bad "$config does not name $other/var/lib/optella"
libdir=$(dirname "$(find -H "$other" -name liboptella.so.0)")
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
finish installation
