#!/usr/bin/env bash
# A newcomer's machine: a minimal Debian 12 made by mmdebstrap in a scratch
# directory, with git added and the committed tree cloned into it (work not
# yet committed is not part of it), where both set-up commands of README
# (./build.sh and ./build.sh test) run as root in a chroot.  The packages
# come from this machine's own apt sources.  Everything is unmounted and
# removed afterwards, on failure too.  ./build.sh fresh runs it.
#   tests/fresh_system.sh [TREE]      (default: the tree this script is in)
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh_system: only root can make and enter a scratch system" >&2
    exit 1
fi

cleanup() {
    remove_scratch_system "$root"
}

mapfile -t sources < <(apt_sources)
root=$(mktemp -d /var/tmp/syskit-fresh.XXXXXX)
trap cleanup EXIT
echo "== making a minimal Debian 12 in $root"
mmdebstrap --variant=minbase --include=git,ca-certificates bookworm "$root" "${sources[@]}" </dev/null
git clone -q "$top" "$root/root/syskit"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Its root a mount point of its own, as a booted system's is: tests make
# their mounts private from there.
mount --bind "$root" "$root"
for f in proc sys dev; do
    mount --rbind "/$f" "$root/$f"
    mount --make-rslave "$root/$f"
done
echo "== ./build.sh and ./build.sh test in the scratch system"
# A fresh environment, but for the job counts that the caller gave.
jobs=()
for v in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL; do
    [ -z "${!v:-}" ] || jobs+=("$v=${!v}")
done
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin "${jobs[@]}" \
    /bin/bash -c 'cd /root/syskit && ./build.sh && ./build.sh test'
echo "== both set-up commands passed on a minimal Debian 12"
