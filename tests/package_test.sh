#!/bin/sh
# Checks the packages that dpkg-buildpackage left in DIR: lintian passes the
# source package and every binary one, at every level it has, pedantic and
# experimental included, with no override left unused (its overrides in
# debian/ say why where it would not), the unit
# there starts the packaged daemon and passes systemd's checks, programs and
# libraries are stripped, the kernel modules come as sources with their
# Makefile, and a program builds against the -dev package through its
# pkg-config file; then package_install_test.sh installs them.
#   tests/package_test.sh DIR
set -eu
dir=$(cd "$1" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

# The .changes lists the .dsc and every .deb, so lintian checks the source
# package too.  An override that matches nothing is an info tag
# (unused-override), which fails the check like any other tag.
changes=$(ls "$dir"/*.changes)
grep -q '^Architecture: .*source' "$changes" || bad "$(basename "$changes") holds no source package"
step "lintian -I -E --pedantic $(basename "$changes")"
plain_lintian "$changes" -I -E --pedantic --fail-on error,warning,info,pedantic,experimental ||
    bad "lintian reports tags"

# Every package's files in one scratch root, and its maintainer scripts in
# var/lib/dpkg/info/PACKAGE/, for the checks below; no script runs here.
# Installing them all together, where dpkg refuses a file that two packages
# ship, is package_install_test.sh's job.
step "dpkg-deb -x: every package into one scratch root"
mkdir -p "$root/var/lib/dpkg/info"
for deb in "$dir"/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    if ! dpkg-deb -x "$deb" "$root" || ! dpkg-deb -e "$deb" "$root/var/lib/dpkg/info/$name"; then
        bad "cannot unpack $(basename "$deb")"
    fi
done

unit=$root/lib/systemd/system/loadhub.service
step "the installed unit $unit"
if [ -f "$unit" ]; then
    ls "$root"/usr/share/man/man8/loadhub.8* >/dev/null 2>&1 || bad "loadhub(8), the unit's manual, is missing"
    "$(dirname "$0")/unit_check.sh" "$root" "$unit" /usr/sbin/loadhub || bad "the unit's checks"
    scripts=$root/var/lib/dpkg/info/syskit-loadhub
    if ! grep -q "deb-systemd-helper enable 'loadhub.service'" "$scripts/postinst" ||
        ! grep -q '_dh_action=start' "$scripts/postinst"; then
        bad "the package does not enable and start the service on installation"
    fi
    grep -q "deb-systemd-invoke stop 'loadhub.service'" "$scripts/prerm" ||
        bad "the package does not stop the service on removal"
else
    bad "no unit $unit"
fi

step "stripped programs and libraries"
for f in "$root"/usr/bin/* "$root"/usr/sbin/* "$root"/usr/lib/*/*.so.*; do
    if [ ! -f "$f" ] || [ -L "$f" ]; then
        continue
    fi
    if readelf -S "$f" | grep -q ' \.\(symtab\|debug_info\) '; then
        bad "$f is not stripped"
    fi
done
ls -l "$root"/usr/bin/qavsfxjr
# The stub travels in every archive: built with the package's hardening
# flags, it keeps within 20 KiB on amd64 as in the tree's own build.
stub_size=$(stat -c %s "$root/usr/bin/qavsfxjr")
if [ "$(dpkg --print-architecture)" = amd64 ] && [ "$stub_size" -gt 20480 ]; then
    bad "the packaged stub is $stub_size bytes, over 20 KiB"
fi

# qavpack -S puts the stub installed beside it in front of the archive.
step "qavpack -S with the packaged stub"
mkdir "$root/unpacked"
echo "packed by the packaged qavpack" >"$root/payload"
if ! (cd "$root" && usr/bin/qavpack -S -o sfx.run payload) ||
    ! (cd "$root/unpacked" && "$root/sfx.run" >/dev/null) ||
    ! cmp "$root/payload" "$root/unpacked/payload"; then
    bad "an archive made with qavpack -S does not unpack itself"
fi
cmp -n "$(stat -c %s "$root/usr/bin/qavsfxjr")" "$root/usr/bin/qavsfxjr" "$root/sfx.run" ||
    bad "qavpack -S did not put the packaged stub first"

# The stub is stripped in the build; its debug file travels in the dbgsym
# package under the stub's build id, where debuggers look.
step "the stub's debug information in syskit-archive-dbgsym"
id=$(readelf -n "$root/usr/bin/qavsfxjr" | sed -n 's/^ *Build ID: //p')
ddeb=$(ls "$dir"/syskit-archive-dbgsym_*.*deb 2>/dev/null || true)
debug=usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
if [ -z "$id" ] || [ -z "$ddeb" ]; then
    bad "no build id in the stub, or no syskit-archive-dbgsym package"
elif ! dpkg-deb -c "$ddeb" | grep " ./$debug\$" >/dev/null; then
    bad "$(basename "$ddeb") has no $debug for the stub"
else
    mkdir "$root/dbgsym"
    dpkg-deb -x "$ddeb" "$root/dbgsym"
    readelf -S "$root/dbgsym/$debug" 2>/dev/null | grep -q ' \.debug_info ' || bad "$debug holds no debug information"
    echo "$debug"
fi

step "kernel module sources"
# A 2.4 module is built on its system, against its kernel's tree: the
# package holds the sources and their Makefile, and no package an object.
src=$root/usr/src/syskit-modules-2.4
for f in Makefile README tcoguard.c dummy.c; do
    [ -f "$src/$f" ] || bad "$src/$f is missing"
done
objects=$(find "$root" -name '*.o')
[ -z "$objects" ] || bad "module objects are packaged: $objects"
if make -s -C "$src" KSRC="$root/no-tree" >"$root/make.log" 2>&1 ||
    ! grep -q "KSRC=$root/no-tree does not exist: tcoguard and dummy are built against the configured source tree of the Linux 2.4 kernel" "$root/make.log"; then
    cat "$root/make.log"
    bad "the packaged Makefile does not refuse a kernel tree that is missing"
fi

# libpam_credpair is linked against libpam, so its package depends on it.
step "libpam-credpair1 depends on libpam0g"
depends=$(dpkg-deb -f "$(ls "$dir"/libpam-credpair1_*.deb)" Depends)
echo "$depends" | grep -q 'libpam0g' || bad "libpam-credpair1 depends on: $depends"
echo "Depends: $depends"

step "building against libpam-credpair-dev"
cat >"$root/use.c" <<'CODE'
#include <security/pam_credpair.h>
int main(void)
{
    struct pam_credpair_data who = {"user", "password"};
    struct pam_conv conv = {pam_credpair_conv, &who};
    return conv.conv == 0;
}
CODE
pc=$(ls -d "$root"/usr/lib/*/pkgconfig)
if flags=$(PKG_CONFIG_PATH=$pc PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs pam_credpair); then
    # pkg-config prints a list of words, to be split.
    # shellcheck disable=SC2086
    cc -o "$root/use" "$root/use.c" $flags || bad "a program does not build with pkg-config's flags: $flags"
    LD_LIBRARY_PATH=$(dirname "$pc") "$root/use" || bad "the program built against the library does not run"
else
    bad "pkg-config finds no pam_credpair"
fi

# Every -dev package's pkg-config file names flags that link a program
# against the library in the scratch root, and the version of the release,
# the packages' own.
version=$(dpkg-deb -f "$(ls "$dir"/libpam-credpair-dev_*.deb)" Version)
for f in "$pc"/*.pc; do
    name=$(basename "$f" .pc)
    modversion=$(PKG_CONFIG_PATH=$pc pkg-config --modversion "$name")
    [ "$modversion" = "$version" ] || bad "$name.pc says version $modversion, the packages $version"
    flags=$(PKG_CONFIG_PATH=$pc PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs "$name") ||
        { bad "pkg-config cannot read $name.pc"; continue; }
    # shellcheck disable=SC2086
    printf 'int main(void) { return 0; }\n' |
        LD_LIBRARY_PATH=$(dirname "$pc") cc -x c -o "$root/use-$name" - -Wl,--no-as-needed $flags ||
        bad "nothing links with $name.pc's flags: $flags"
    echo "$name: $flags"
done

step "installation, the init script and purging on a throwaway copy of this system"
"$(dirname "$0")/package_install_test.sh" "$dir" || bad "installing, running or purging the packages"

finish packages
