#!/usr/bin/env bash
# Builds the Debian packages twice from copies of the tree and compares
# every .deb byte for byte.  The two builds differ in all that a builder's
# machine may differ in and the packages must not show:
#
#                first build        second build
#   build path   OUT/a/syskit       a path 40-odd characters longer
#   umask        0022               0077
#   time zone    UTC                Pacific/Kiritimati (UTC+14)
#   locale       C.UTF-8            C
#   host name    this machine's     another, in a UTS namespace of its own
#   time         now                about 400 days on (libfaketime)
#   file times   a day before the   about 400 days on (libfaketime shifts
#                changelog's entry  what stat shows too)
#   jobs         JOBS               1
#
# Prints "reproducible: N of M .debs identical" and, for each that differs,
# its name; status 1 then.  ./build.sh repro and ./build.sh test run it
# (about a minute: two package builds without their tests).
#   tests/reproducible.sh [OUT]     (default: build/repro of the tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/repro}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
first=$out/a
second=$out/another-build-path-of-a-different-length/b

# build DIR JOBS UMASK FILE_TIME [WRAPPER...]: the packages from a fresh
# copy of the tree in DIR/syskit, left in DIR.  The copy is made under the
# build's umask, as a checkout on that machine would be, and its files get
# FILE_TIME (seconds since the epoch) unless it is "now".
build() {
    local dir=$1 jobs=$2 mask=$3 time=$4
    shift 4
    mkdir -p "$dir/syskit"
    (
        umask "$mask"
        tar -C "$top" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . |
            tar -xf - --no-same-permissions -C "$dir/syskit"
        [ "$time" = now ] || find "$dir/syskit" -exec touch --no-dereference --date="@$time" {} +
        cd "$dir/syskit"
        "$@" env DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
            dpkg-buildpackage -us -uc -b -Pnocheck -j"$jobs"
    ) >"$dir/build.log" 2>&1 || {
        tail -n 40 "$dir/build.log"
        bad "dpkg-buildpackage failed in $dir (see $dir/build.log)"
        finish reproducible
    }
}

# Another host name for the second build: a UTS namespace of its own, as
# root or through a user namespace; else the machine's own name, said so.
other_host=(unshare --uts sh -c 'hostname another-builder && exec "$@"' sh)
if [ "$(id -u)" -ne 0 ]; then
    other_host=(unshare --user --map-root-user --uts sh -c 'hostname another-builder && exec "$@"' sh)
fi
if ! "${other_host[@]}" true 2>/dev/null; then
    echo "reproducible: no UTS namespace here; both builds run on host $(hostname)"
    other_host=()
fi

step "the first build in $first"
entry=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Timestamp)
build "$first" "$jobs" 0022 $((entry - 86400)) env TZ=UTC LC_ALL=C.UTF-8 LANG=C.UTF-8
step "the second build in $second"
build "$second" 1 0077 now "${other_host[@]}" env TZ=Pacific/Kiritimati LC_ALL=C LANG=C \
    faketime -f +400d

step "every .deb of the two builds compared"
same=0 total=0
names=$({
    (cd "$first" && ls -- *.deb)
    (cd "$second" && ls -- *.deb)
} | sort -u)
for name in $names; do
    total=$((total + 1))
    if [ ! -f "$first/$name" ] || [ ! -f "$second/$name" ]; then
        bad "$name: made by one build only"
    elif cmp -s "$first/$name" "$second/$name"; then
        same=$((same + 1))
    else
        bad "$name differs"
    fi
done
[ "$total" -gt 0 ] || bad "no .deb was made"
echo "reproducible: $same of $total .debs identical"
finish reproducible
