#!/bin/sh
# Installs the build tree under a scratch DESTDIR with its configured prefix:
# everything the Debian packages ship (debian/*.install) is there, in this
# build's directories, every program has its man page, every library its
# soname link, and the service unit starts the installed daemon, passes
# systemd's checks and is sandboxed (an exposure of 2.0 or less is "OK" in
# systemd's scale).  A file that should be there and is not fails the test.
#   tests/install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
debian=$2/debian
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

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
DESTDIR=$scratch/root install_build "$build" >/dev/null
prefix=$(cached CMAKE_INSTALL_PREFIX)
root=$scratch/root
unitdir=$(under "$(cached SYSKIT_SYSTEMD_UNITDIR)" "$prefix")
libdir=$(under "$(cached CMAKE_INSTALL_LIBDIR)" "$prefix")
# GNUInstallDirs leaves the data and manual directories empty in the cache
# when they are the defaults it derives.
datadir=$(under "$(cached CMAKE_INSTALL_DATADIR)" "$prefix")
[ -n "$(cached CMAKE_INSTALL_DATADIR)" ] ||
    datadir=$(under "$(cached CMAKE_INSTALL_DATAROOTDIR)" "$prefix")
mandir=$(under "$(cached CMAKE_INSTALL_MANDIR)" "$prefix")
[ -n "$(cached CMAKE_INSTALL_MANDIR)" ] || mandir=$datadir/man
find "$root" -type f | sed "s|$root||" | sort

# What the packages ship, from debian/*.install: there the paths are the
# Debian build's (prefix /usr, the multiarch library directory, the unit in
# /lib/systemd/system, the configuration in /etc); `here PATH` prints the
# same path in this build's directories.
etc=$(dirname "$(dirname "$(cached SYSKIT_OPTELLA_CONFIG)")")
here() {
    case $1 in
    usr/lib/\$\{DEB_HOST_MULTIARCH\}/*) echo "$libdir/${1#*\}/}" ;;
    usr/include/*) echo "$(under "$(cached CMAKE_INSTALL_INCLUDEDIR)" "$prefix")/${1#usr/include/}" ;;
    usr/bin/*) echo "$(under "$(cached CMAKE_INSTALL_BINDIR)" "$prefix")/${1#usr/bin/}" ;;
    usr/sbin/*) echo "$(under "$(cached CMAKE_INSTALL_SBINDIR)" "$prefix")/${1#usr/sbin/}" ;;
    usr/share/man/*) echo "$mandir/${1#usr/share/man/}" ;;
    usr/share/*) echo "$datadir/${1#usr/share/}" ;;
    usr/*) echo "$prefix/${1#usr/}" ;;
    lib/systemd/system/*) echo "$unitdir/${1#lib/systemd/system/}" ;;
    etc/*) echo "$etc/${1#etc/}" ;;
    *) return 1 ;;
    esac
}
shipped=$(cat "$debian"/*.install)
[ -n "$shipped" ] || bad "no debian/*.install in $debian"
programs=
for entry in $shipped; do
    if ! path=$(here "$entry"); then
        bad "debian/*.install: $entry, in no directory this test knows"
        continue
    fi
    # A pattern (libNAME.so.N*) must match, a directory (ending in /) hold
    # something.
    # shellcheck disable=SC2086
    set -- $root$path
    case $entry in
    */) [ -n "$(ls -A "$1" 2>/dev/null)" ] || bad "no $path, or nothing in it" ;;
    usr/bin/* | usr/sbin/*)
        if [ ! -f "$1" ] || [ ! -x "$1" ]; then bad "no program $path"; fi
        programs="$programs ${entry##*/}"
        ;;
    *) [ -e "$1" ] || bad "no $path" ;;
    esac
done
[ -n "$programs" ] || bad "debian/*.install ships no program"
for name in $programs; do
    ls "$root$mandir"/man*/"$name".[0-9] >/dev/null 2>&1 || bad "no man page for $name"
done
# Each library, shipped as libNAME.so.N* beside its libNAME.so link: the
# soname libNAME.so.N is there and is the soname of the file it links to.
for soname in $(echo "$shipped" | sed -n 's|^usr/lib/[^/]*/\(lib[^/]*\.so\.[0-9]*\)\*$|\1|p'); do
    lib=$root$libdir/$soname
    if [ ! -e "$lib" ]; then
        bad "no $lib"
    elif [ "$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" != "$soname" ]; then
        bad "$lib: not the soname of the file it links to"
    fi
done
for lib in "$root$libdir"/*.so.*.*; do
    [ -f "$lib" ] || continue
    soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    if [ -z "$soname" ] || [ ! -e "$root$libdir/$soname" ]; then
        bad "$lib: soname link '$soname' missing"
    fi
done

unit=$root$unitdir/loadhub.service
if [ ! -f "$unit" ]; then
    bad "no $unitdir/loadhub.service"
else
    # The manual that Documentation= names is checked here, since man(1)
    # would look only in the system's own directories.
    [ -f "$root$mandir/man8/loadhub.8" ] || bad "no loadhub(8) for the unit"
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
DESTDIR=$scratch/moved install_build "$build" --prefix "$other" >"$scratch/manifest"
outside=$(grep -v -e "^$other/" -e "^$unitdir/" "$scratch/manifest" || true)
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
