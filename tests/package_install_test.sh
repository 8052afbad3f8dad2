#!/bin/sh
# Installs the Debian packages that dpkg-buildpackage left in DIR together,
# as an administrator would, on a throwaway copy of this machine: an overlay over
# its root whose changes go to a tmpfs, entered in private mount, network and
# process namespaces.  Nothing reaches the machine itself, and every process
# started there ends with the namespaces.  Maintainer scripts start no
# service there (policy-rc.d says no, as in any chroot); the test runs the
# collector through its init script, sends it a report and stops it, has a
# package's candidate registered with optella-register, then purges the
# packages and looks for what they left.
#   tests/package_install_test.sh DIR
set -eu
dir=$(cd "$1" && pwd)
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

unshare --mount --net --pid --fork --propagation private sh -s "$dir" "$base" <<'OUTSIDE'
set -eu
dir=$1 base=$2
mount -t tmpfs tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root" "$base/root/debs" 2>/dev/null || true
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
root=$base/root
mkdir -p "$root/debs"
mount --bind "$dir" "$root/debs"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
ip link set lo up
exec chroot "$root" /bin/sh -s <<'INSIDE'
set -u
fail=0
step() { echo "-- $*"; }
bad() { echo "FAIL $*"; fail=1; }
# waits up to 10 s for a command to succeed
eventually() {
    n=0
    until "$@"; do
        n=$((n + 1))
        [ $n -lt 50 ] || return 1
        sleep 0.2
    done
}

printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod +x /usr/sbin/policy-rc.d

# All together, as an administrator may: dpkg refuses a file that two of
# them ship, and each must find what it depends on.
step "dpkg -i every package"
dpkg -i /debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg -i"; }
getent passwd loadhub >/dev/null || bad "no system user loadhub"
[ -x /etc/init.d/loadhub ] || bad "no /etc/init.d/loadhub"

step "/etc/init.d/loadhub start, a report, stop"
/etc/init.d/loadhub start || bad "the init script does not start loadhub"
pid=$(cat /run/loadhub.pid 2>/dev/null || echo none)
[ "$(stat -c %U "/proc/$pid" 2>/dev/null)" = loadhub ] || bad "loadhub does not run as user loadhub"
sent() {
    loadsend -c 1 -N pkgtest 127.0.0.1 >/dev/null 2>&1
    grep -q '^pkgtest ' /var/lib/loadhub/log 2>/dev/null
}
eventually sent || bad "no report reached /var/lib/loadhub/log"
/etc/init.d/loadhub status >/dev/null || bad "status says loadhub is not running"
/etc/init.d/loadhub stop || bad "the init script does not stop loadhub"
[ ! -d "/proc/$pid" ] || bad "loadhub still runs after stop"
/etc/init.d/loadhub status >/dev/null && bad "status says loadhub runs after stop"
grep -q 'loadhub' /var/log/loadhub/reports.log || bad "nothing of loadhub's output in /var/log/loadhub/reports.log"

# The init script tells the truth: start fails, with the daemon's reason and
# no pid file, when the daemon cannot run (its port taken, its log not
# writable); status and stop find the daemon by its program and user, so a
# pid file that names another process or is gone neither hides it nor
# starts a second one.
init_script_cases() {
    init=/etc/init.d/loadhub
    collectors() { for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe")" = /usr/sbin/loadhub ] && [ "$(stat -c %U "$p")" = loadhub ] && echo "${p#/proc/}"
    done 2>/dev/null | wc -l; }

    step "init script: the port taken by another program"
    (cd /tmp && exec /usr/sbin/loadhub -l /tmp/squat.log -o /tmp/squat.old >/dev/null 2>&1) &
    squatter=$!
    sleep 1
    if err=$($init start 2>&1); then bad "start succeeds with the port taken"; fi
    echo "$err" | grep -q 'bind: Address already in use' || bad "start does not say why it failed: $err"
    [ ! -e /run/loadhub.pid ] || bad "a failed start leaves /run/loadhub.pid"
    $init status >/dev/null
    [ $? -eq 3 ] || bad "status does not say not running (3) beside root's own loadhub"
    kill "$squatter"
    wait "$squatter" 2>/dev/null

    step "init script: the log not writable"
    mv /var/lib/loadhub/log /var/lib/loadhub/log.kept
    mkdir /var/lib/loadhub/log
    if err=$($init start 2>&1); then bad "start succeeds with the log not writable"; fi
    echo "$err" | grep -q "can't open log file" || bad "start does not say why it failed: $err"
    [ ! -e /run/loadhub.pid ] || bad "a failed start leaves /run/loadhub.pid"
    rmdir /var/lib/loadhub/log
    mv /var/lib/loadhub/log.kept /var/lib/loadhub/log

    step "init script: a stale pid file"
    echo $$ >/run/loadhub.pid
    $init status >/dev/null
    [ $? -eq 1 ] || bad "status does not say not running (1) for a pid file naming another process"
    $init start >/dev/null || bad "start refuses because of a stale pid file"
    pid=$(cat /run/loadhub.pid)
    [ "$(readlink "/proc/$pid/exe")" = /usr/sbin/loadhub ] || bad "the pid file does not name the daemon after start"

    step "init script: the pid file removed while the daemon runs"
    rm -f /run/loadhub.pid
    $init status >/dev/null || bad "status hides a running daemon without its pid file"
    $init start >/dev/null || bad "start fails with the daemon running"
    [ "$(collectors)" -eq 1 ] || bad "start without a pid file runs a second daemon"
    [ -d "/proc/$pid" ] || bad "start without a pid file ends the running daemon"
    rm -f /run/loadhub.pid
    $init stop >/dev/null || bad "stop fails without a pid file"
    [ ! -d "/proc/$pid" ] || bad "stop without a pid file leaves the daemon running"
    $init status >/dev/null
    [ $? -eq 3 ] || bad "status does not say not running (3) after stop"
}
init_script_cases

step "dpkg --purge syskit-loadhub"
dpkg --purge syskit-loadhub-dbgsym syskit-loadhub >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg --purge"; }
for left in /var/lib/loadhub /var/log/loadhub /etc/init.d/loadhub; do
    [ ! -e "$left" ] || bad "$left is left after purge"
done

step "syskit-selection: a candidate registered, dpkg --purge"
[ -d /var/lib/optella ] || bad "no /var/lib/optella after installation"
optella-register --add syskit-editor /usr/local/bin/syskit-editor /bin/sh 50 ||
    bad "optella-register --add on the installed system"
[ "$(readlink /usr/local/bin/syskit-editor)" = /bin/sh ] || bad "optella-register made no link"
optella-list -s syskit-editor >/dev/null || bad "optella-list does not show the registered entry"
dpkg --purge syskit-selection-dbgsym syskit-selection >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg --purge syskit-selection"; }
[ ! -e /var/lib/optella ] || { find /var/lib/optella; bad "/var/lib/optella is left after purge"; }

[ $fail -eq 0 ] && echo "package installation: all checks passed"
exit $fail
INSIDE
OUTSIDE
