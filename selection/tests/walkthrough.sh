#!/bin/sh
# Runs README's walk-through of the selection database ("The selection
# database from scratch") as written, as root, on a throwaway copy of this
# system: an overlay over its root whose changes go to a tmpfs, entered in a
# private mount namespace, where the build is installed as README says.
# Every command must print exactly the lines that README shows under it.
#   selection/tests/walkthrough.sh README BUILD_DIR
# Exits 77 (skipped) where only another machine could run it: not root, or
# no mount namespaces.  What the walk-through uses and build.sh installs (ed
# and the manual pages) must be there: its absence fails.
set -eu
readme=$1
build=$(cd "$2" && pwd)
lib=$(cd "$(dirname "$0")/../../tests" && pwd)/lib.sh
# shellcheck source=SCRIPTDIR/../../tests/lib.sh
. "$lib"
[ "$(id -u)" = 0 ] || skip "needs root (an overlay over / in a mount namespace)"
unshare --mount true 2>/dev/null || skip "needs mount namespaces, which this machine does not give"
for f in /bin/ed /bin/sed /usr/share/man/man1/ed.1.gz /usr/share/man/man1/sed.1.gz; do
    if [ ! -e "$f" ]; then
        echo "FAIL $f, which the walk-through uses, is missing: ./build.sh installs the" \
            "packages that hold it (ed, sed) with their manual pages"
        exit 1
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The walk-through is the first console block after its heading.  A line
# that begins with "# " is a command, continued on lines that end with a
# backslash; the script made of it prints each command as shown, then runs
# it, so that its output is the block itself when all goes as shown.
awk '
    /^### The selection database from scratch/ { heading = 1 }
    heading && !block && /^```console/ { block = 1; next }
    block && /^```/ { exit }
    !block { next }
    more { shown = shown "\n" $0; command = command "\n" $0 }
    !more && /^# / { shown = $0; command = substr($0, 3) }
    !more && !/^# / { next }
    { more = /\\$/ }
    !more {
        print "cat <<'\''SHOWN'\''"; print shown; print "SHOWN"
        print command " 2>&1"
    }
' "$readme" >"$work/walkthrough.sh"
awk '
    /^### The selection database from scratch/ { heading = 1 }
    heading && !block && /^```console/ { block = 1; next }
    block && /^```/ { exit }
    block { print }
' "$readme" >"$work/expected"
[ -s "$work/expected" ] || { echo "FAIL no walk-through found in $readme"; exit 1; }

mkdir "$work/fs"
status=0
unshare --mount --propagation private sh -s "$work" "$build" "$lib" <<'OUTSIDE' || status=$?
set -eu
work=$1 build=$2
. "$3"
# A machine whose kernel lends no tmpfs or overlay here cannot run it.
throwaway_root "$work/fs" || skip "needs a tmpfs and an overlay over / in a mount namespace"
root=$work/fs/root
mkdir -p "$root$build"
mount --bind "$build" "$root$build"
cp "$work/walkthrough.sh" "$root/walkthrough.sh"
# What an earlier installation left is not there on a fresh system.  The
# build is installed into the copy as cmake --install would install it
# there, under the build tree's install lock.
chroot "$root" rm -rf /etc/optella /var/lib/optella /usr/local/bin/syskit-editor \
    /usr/local/share/man/man1/syskit-editor.1.gz
DESTDIR=$root install_build "$build" >/dev/null
chroot "$root" /bin/sh -c "
    cd / && PATH=\$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' '$build/CMakeCache.txt')/bin:\$PATH sh /walkthrough.sh
" >"$work/out" 2>&1
OUTSIDE
[ $status -ne 77 ] || exit 77
if ! diff -u "$work/expected" "$work/out"; then
    echo "FAIL the walk-through does not print what README shows (- README, + printed)"
    exit 1
fi
if [ $status -ne 0 ]; then
    echo "FAIL the walk-through on the throwaway system ended with status $status"
    exit 1
fi
echo "the walk-through prints what README shows"
