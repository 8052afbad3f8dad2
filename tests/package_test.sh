#!/bin/sh
# Checks the Debian packages that dpkg-buildpackage left in DIR: lintian
# passes them (its overrides in debian/ say why where it would not), they
# unpack together into a scratch root without a file conflict, the unit
# there starts the packaged daemon and passes systemd's checks, programs and
# libraries are stripped while the kernel module objects are whole, the
# selection database goes on purge, and a program builds against the -dev
# package through its pkg-config file.
#   tests/package_test.sh DIR
set -eu
dir=$(cd "$1" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail=0
step() { echo "-- $*"; }
bad() { echo "FAIL $*"; fail=1; }

changes=$(ls "$dir"/*.changes)
step "lintian $(basename "$changes")"
lintian --fail-on error,warning "$changes" || bad "lintian reports errors or warnings"

# dpkg itself refuses a file that two packages ship.  The packages are only
# unpacked: their scripts (ldconfig, systemd) are for a running system, and
# their dependencies on the system's libraries are not in the scratch root.
step "dpkg --root: unpacking every package into one scratch root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-not-root --unpack "$dir"/*.deb >"$root/dpkg.log" 2>&1 ||
    { cat "$root/dpkg.log"; bad "dpkg could not unpack the packages together"; }
if grep -i 'trying to overwrite\|conflict' "$root/dpkg.log"; then
    bad "packages conflict"
fi

unit=$root/lib/systemd/system/loadhub.service
step "the installed unit $unit"
if [ -f "$unit" ]; then
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    [ -x "$root$exec_start" ] || bad "the unit starts $exec_start, which no package holds"
    ls "$root"/usr/share/man/man8/loadhub.8* >/dev/null 2>&1 || bad "loadhub(8), the unit's manual, is missing"
    # systemd looks up the targets the unit names in the root it checks.
    cp -n /lib/systemd/system/*.target "$root/lib/systemd/system/"
    systemd-analyze verify --man=no --root="$root" loadhub.service || bad "systemd-analyze verify"
    if ! exposure=$(systemd-analyze security --offline=true --threshold=20 "$unit"); then
        bad "the unit is exposed beyond 2.0"
    fi
    printf '%s\n' "$exposure" | tail -n 1
    scripts=$root/var/lib/dpkg/info/syskit-loadhub
    if ! grep -q "deb-systemd-helper enable 'loadhub.service'" "$scripts.postinst" ||
        ! grep -q '_dh_action=start' "$scripts.postinst"; then
        bad "the package does not enable and start the service on installation"
    fi
    grep -q "deb-systemd-invoke stop 'loadhub.service'" "$scripts.prerm" ||
        bad "the package does not stop the service on removal"
else
    bad "no unit $unit"
fi

# The selection tools' maintainer scripts, run with their own /var/lib in a
# private mount namespace: the system's stays untouched.  Installed, the
# package has its database directory; a package registers a candidate; the
# purge leaves nothing under /var/lib/optella.
step "syskit-selection: installed, a candidate registered, purged"
info=$root/var/lib/dpkg/info/syskit-selection
# The script's words are expanded inside it.
# shellcheck disable=SC2016
if ! unshare --mount --propagation private sh -eu -c '
    root=$1 info=$2
    mount -t tmpfs -o mode=0755 tmpfs /var/lib
    sh "$info.postinst" configure
    [ -d /var/lib/optella ] || { echo "no /var/lib/optella after postinst"; exit 1; }
    mkdir "$root/links"
    # Unpacked, not configured: the configuration is still a new conffile.
    config=$root/etc/optella/optella.xml.dpkg-new
    [ -f "$config" ] || config=$root/etc/optella/optella.xml
    LD_LIBRARY_PATH=$(dirname "$(find "$root/usr/lib" -name liboptella.so.0)") \
        "$root/usr/bin/optella-register" -c "$config" \
        --add editor "$root/links/editor" /bin/sh 50
    [ "$(readlink "$root/links/editor")" = /bin/sh ] || { echo "no link registered"; exit 1; }
    ls -A /var/lib/optella
    sh "$info.postrm" purge
    if [ -e /var/lib/optella ]; then
        echo "left after purge:"; find /var/lib/optella; exit 1
    fi
' - "$root" "$info"; then
    bad "syskit-selection's database is not made on installation or not removed on purge"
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

# qavpack -S puts the stub installed beside it in front of the archive.
if "$root"/usr/bin/qavpack --help 2>&1 | grep -q -- '--sfx'; then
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
fi

step "kernel module objects"
for m in "$root"/lib/modules/*/kernel/drivers/*/*.o; do
    [ -f "$m" ] || continue
    # The module loader links them against the kernel: they keep their
    # symbols, and the kernel reads their licence from .modinfo.
    if ! readelf -h "$m" | grep -q 'Type: *REL' || ! readelf -h "$m" | grep -q 'Machine: *Intel 80386'; then
        bad "$m is not an i386 relocatable object"
    fi
    readelf -sW "$m" | grep -q ' init_module$' || bad "$m has lost its symbols"
    readelf -p .modinfo "$m" | grep -q 'license=GPL$' || bad "$m declares no GPL licence"
    echo "$m"
done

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
# against the library in the scratch root.
for f in "$pc"/*.pc; do
    name=$(basename "$f" .pc)
    flags=$(PKG_CONFIG_PATH=$pc PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs "$name") ||
        { bad "pkg-config cannot read $name.pc"; continue; }
    # shellcheck disable=SC2086
    printf 'int main(void) { return 0; }\n' |
        LD_LIBRARY_PATH=$(dirname "$pc") cc -x c -o "$root/use-$name" - -Wl,--no-as-needed $flags ||
        bad "nothing links with $name.pc's flags: $flags"
    echo "$name: $flags"
done

[ $fail -eq 0 ] && echo "packages: all checks passed"
exit $fail
