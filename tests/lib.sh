# shellcheck shell=sh
# What the tree's shell tests share, the counterpart of testsupport/ for
# the C++ tests.  Sourced, never run, from POSIX sh and from bash:
#
#   . "$(dirname "$0")/lib.sh"            (a test in tests/)
#
# step TEXT           heads the checks that follow: "-- TEXT"
# bad TEXT            a failed check, "FAIL TEXT"; the test goes on to its
#                     other checks and finish ends it with status 1
# finish WHAT         ends the test: 0, with "WHAT: all checks passed", if
#                     no check failed; 1 otherwise
# skip REASON         ends a test that cannot run here, with status 77,
#                     which its ctest registration takes as skipped
# eventually CMD...   runs CMD until it succeeds, up to 10 seconds: the one
#                     way a shell test waits for what it can observe
# throwaway_root BASE a copy of this machine in BASE/root to change at will
#                     (see below)
# apt_sources         this machine's apt source files that hold something,
#                     one a line, for a scratch system made with mmdebstrap
# remove_scratch_system ROOT
#                     unmounts a scratch system's /dev, /sys, /proc and the
#                     system itself, then removes it, unless something there
#                     is still mounted
# plain_lintian FILE [OPTION...]
#                     lintian OPTION... FILE (a .changes or a .dsc) as a
#                     plain user (see below)
# install_build BUILD [ARG...]
#                     cmake --install BUILD ARG... under the build tree's
#                     install lock (see below); prints the installation's
#                     manifest, the files it installed, one a line

fail=0

step() {
    echo "-- $*"
}

bad() {
    echo "FAIL $*"
    fail=1
}

finish() {
    [ "$fail" -ne 0 ] || echo "$1: all checks passed"
    exit "$fail"
}

skip() {
    echo "skipped: $*"
    exit 77
}

eventually() {
    _tries=0
    until "$@"; do
        _tries=$((_tries + 1))
        [ "$_tries" -lt 100 ] || return 1
        sleep 0.1
    done
}

# throwaway_root BASE: an overlay over / in BASE/root, its changes kept in
# a tmpfs mounted on BASE, with a /proc of its own, for a test that
# installs, purges or runs as root what would change the machine.  Call it
# in a private mount namespace (unshare --mount --propagation private):
# nothing then reaches the machine, and every mount goes with the
# namespace.  Fails where the kernel lends no tmpfs or overlay here.
throwaway_root() {
    mount -t tmpfs tmpfs "$1" &&
        mkdir "$1/upper" "$1/work" "$1/root" &&
        mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "$1/root" &&
        mount -t proc proc "$1/root/proc"
}

apt_sources() {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -s "$f" ] && echo "$f"
    done
    return 0
}

remove_scratch_system() {
    for f in dev sys proc; do
        umount -R "$1/$f" 2>/dev/null || umount -R -l "$1/$f" 2>/dev/null || true
    done
    umount "$1" 2>/dev/null || true
    findmnt -R "$1" >/dev/null || rm -rf --one-file-system "$1"
}

# An installation writes into the build tree as well as under its prefix:
# the files configured for the prefix (the unit, the pkg-config files, the
# selection tools' configuration) and install_manifest.txt.  Two at once,
# for different prefixes, would install each other's files and read each
# other's manifest; every test that installs the build tree takes this one
# lock, a flock on BUILD/install.lock, across ctest runs and processes.
install_build() {
    # shellcheck disable=SC2016 # the script's own arguments
    flock "$1/install.lock" sh -c \
        'cmake --install "$@" >/dev/null && cat "$1/install_manifest.txt"' install_build "$@"
}

# lintian unpacks what it checks and says so when run as root ("running
# with root privileges is not recommended!").  Run as root, plain_lintian
# copies FILE and the files that its Files field lists into a scratch
# directory and runs lintian there as user nobody, which need not be able
# to read where the packages were built.
plain_lintian() {
    _file=$1
    shift
    if [ "$(id -u)" -ne 0 ]; then
        lintian "$@" "$_file"
        return
    fi
    _copy=$(mktemp -d)
    _status=0
    chmod 755 "$_copy"
    cp "$_file" "$_copy/" &&
        awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $NF }' "$_file" |
        (cd "$(dirname "$_file")" && xargs -r cp -t "$_copy/") &&
        chmod -R a+rX "$_copy" &&
        (cd "$_copy" && HOME=$_copy setpriv --reuid=nobody --regid=nogroup --clear-groups \
            lintian "$@" "$(basename "$_file")") || _status=$?
    rm -rf "$_copy"
    return $_status
}
