#!/usr/bin/env bash
# Builds the Debian packages as a distribution's build daemon does, with
# their tests: in a clean Debian 12 chroot made by mmdebstrap's buildd
# variant (essential packages, apt, build-essential), with fakeroot and
# debian/control's Build-Depends only, dpkg-buildpackage run as a plain user
# whose home does not exist, SOURCE_DATE_EPOCH set from debian/changelog and
# no terminal.  The tree is the committed one (git archive HEAD); the
# packages come from this machine's apt sources.  The chroot has /proc, /sys
# and /dev but no /etc/hosts: tests that need root, namespaces or a name
# for localhost skip there, saying so.  Everything is unmounted and removed
# afterwards, on failure too.  Needs root; prints the time of each step and
# the tests' summary, and keeps the build's log in build/buildd.log.
#   tests/buildd_test.sh
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
top=$PWD
log=$top/build/buildd.log

if [ "$(id -u)" -ne 0 ]; then
    echo "buildd_test.sh: only root can make and enter a scratch system" >&2
    exit 1
fi

cleanup() {
    remove_scratch_system "$root"
}

# timed NAME COMMAND...: runs one step and prints how long it took.
timed() {
    local name=$1 start=$SECONDS
    shift
    echo "== $name"
    "$@"
    echo "== $name: $((SECONDS - start)) s"
}

make_root() {
    local sources
    mapfile -t sources < <(apt_sources)
    mmdebstrap --variant=buildd --include=fakeroot bookworm "$root" "${sources[@]}" </dev/null
    # A buildd's chroot resolves names for apt; it may have no /etc/hosts.
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    rm -f "$root/etc/hosts"
    echo 'builder:x:1000:1000:builder:/nonexistent:/bin/sh' >>"$root/etc/passwd"
    echo 'builder:x:1000:' >>"$root/etc/group"
    mkdir -p "$root/build/syskit"
    git -C "$top" archive --format=tar HEAD | tar -xf - -C "$root/build/syskit"
    chown -R 1000:1000 "$root/build"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --make-rslave "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
}

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@" </dev/null
}

build_depends() {
    # mmdebstrap leaves no package lists behind.
    in_root apt-get update -q >>"$log" 2>&1
    in_root sh -c 'cd /build/syskit && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends ./' >>"$log" 2>&1
}

# As the plain user, in a session of its own (no controlling terminal).
package_build() {
    local epoch rc=0
    epoch=$(in_root sh -c 'cd /build/syskit && dpkg-parsechangelog -STimestamp')
    chroot --userspec=1000:1000 "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/nonexistent \
        LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH="$epoch" DEB_BUILD_OPTIONS=parallel=4 \
        setsid sh -c 'cd /build/syskit && dpkg-buildpackage -us -uc -b -rfakeroot' \
        </dev/null >>"$log" 2>&1 || rc=$?
    sed -n -e '/tests passed, /p' -e '/The following tests did not run:/,/^$/p' \
        -e '/The following tests FAILED:/,/^Errors/p' "$log"
    find "$root/build" -maxdepth 1 -name '*.deb' | wc -l | sed 's/$/ packages built/'
    return $rc
}

mkdir -p "$top/build"
: >"$log"
root=$(mktemp -d /var/tmp/syskit-buildd.XXXXXX)
trap cleanup EXIT
timed "a Debian 12 buildd chroot in $root" make_root
timed "the Build-Depends" build_depends
timed "dpkg-buildpackage -us -uc -b -rfakeroot as a plain user (log: $log)" package_build
echo "== the packages built with every test passing or skipped in a buildd chroot"
