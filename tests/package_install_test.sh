#!/bin/sh
# Installs the Debian packages that dpkg-buildpackage left in DIR together,
# as an administrator would, on a throwaway copy of this machine: an overlay over
# its root whose changes go to a tmpfs, entered in private mount, network and
# process namespaces.  Nothing reaches the machine itself, and every process
# started there ends with the namespaces.  Maintainer scripts start no
# service there (policy-rc.d says no, as in any chroot); the test runs the
# collector through its init script, sends it a report and stops it, has a
# package's candidate registered with optella-register, runs README's "At
# work" on what is installed (tests/readme_demo.sh), then purges the
# packages and looks for what they left.
#   tests/package_install_test.sh DIR
set -eu
dir=$(cd "$1" && pwd)
tests=$(cd "$(dirname "$0")" && pwd)
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

unshare --mount --net --pid --fork --propagation private sh -s "$dir" "$base" "$tests" <<'OUTSIDE'
set -eu
dir=$1 base=$2 tests=$3
. "$tests/lib.sh"
throwaway_root "$base"
root=$base/root
mkdir -p "$root/debs"
mount --bind "$dir" "$root/debs"
mount --rbind /dev "$root/dev"
ip link set lo up
# The tests' own files, which the copy of the machine may not reach where
# they lie.
mkdir "$root/syskit-readme"
cp "$tests/readme_demo.sh" "$tests/lib.sh" "$tests/../README.md" "$root/syskit-readme/"
exec chroot "$root" /bin/sh -s <<'INSIDE'
set -u
. /syskit-readme/lib.sh

printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod +x /usr/sbin/policy-rc.d

# All together, as an administrator may: dpkg refuses a file that two of
# them ship, and each must find what it depends on.
step "dpkg -i every package"
dpkg -i /debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg -i"; }
getent passwd loadhub >/dev/null || bad "no system user loadhub"
[ -x /etc/init.d/loadhub ] || bad "no /etc/init.d/loadhub"

# README's "At work" as pasted, with the installed programs (those in
# /usr/sbin too), checked against what README shows.
step "README's \"At work\" on the installed packages"
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash /syskit-readme/readme_demo.sh /syskit-readme/README.md >/tmp/readme.log 2>&1 ||
    { cat /tmp/readme.log; bad "README's examples do not run as shown on the installed packages"; }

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

# The service's options come from /etc/default/loadhub, a conffile: the
# init script passes them to the daemon, as the unit does through its
# EnvironmentFile= and $LOADHUB_OPTS on ExecStart (no systemd runs here to
# start it).  Here they move the port and take IPv6 loopback senders only.
step "/etc/default/loadhub: LOADHUB_OPTS reach the daemon"
dpkg-query -W -f='${Conffiles}\n' syskit-loadhub | grep -q ' /etc/default/loadhub ' ||
    bad "/etc/default/loadhub is not a conffile of syskit-loadhub"
grep -q '^LOADHUB_OPTS=""$' /etc/default/loadhub || bad "/etc/default/loadhub does not leave LOADHUB_OPTS empty"
unit=/lib/systemd/system/loadhub.service
grep -qx 'EnvironmentFile=-/etc/default/loadhub' $unit || bad "$unit does not read /etc/default/loadhub"
grep -qx 'ExecStart=/usr/sbin/loadhub $LOADHUB_OPTS' $unit || bad "$unit does not pass \$LOADHUB_OPTS"
cp /etc/default/loadhub /tmp/loadhub.default
echo 'LOADHUB_OPTS="-p 7000 -A ::1"' >>/etc/default/loadhub
/etc/init.d/loadhub start || bad "the init script does not start loadhub with LOADHUB_OPTS"
opts_sent() {
    loadsend -p 7000 -c 1 -N "$1" "$2" >/dev/null 2>&1
    grep -q "^$1 " /var/lib/loadhub/log 2>/dev/null
}
# Once the daemon runs, a report from 127.0.0.1 and one from ::1: the daemon
# has taken the first when the second is in the log.
eventually opts_sent from-six ::1 || bad "no report from ::1 on port 7000 reached the log"
opts_sent from-four 127.0.0.1
eventually opts_sent from-six-again ::1 || bad "no second report from ::1 reached the log"
grep -q '^from-four ' /var/lib/loadhub/log && bad "-A ::1 let a report from 127.0.0.1 in"
/etc/init.d/loadhub stop || bad "the init script does not stop loadhub"
mv /tmp/loadhub.default /etc/default/loadhub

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
# A package whose maintainer scripts are those of optella-register(1)'s
# example, built with dpkg-deb: installed, upgraded twice (a slave's page
# renamed and another slave dropped, then a slave renamed on its link),
# upgraded once more with a postinst that fails after registering and is
# run again by dpkg --configure -a, removed and purged.  After each step the
# links are what the version installed ships, and none points at a file
# that is gone.
selection_package_life() {
    m=/usr/share/man
    # mytool_deb VERSION POSTINST_EXTRA SLAVE=PAGE...: /tmp/mytool_VERSION.deb,
    # whose postinst registers /usr/bin/mytool with a slave for each page
    # (man1/NAME) that it ships, linked as man1/mytool-editor.SECTION.gz
    # by the slave's section.
    mytool_deb() {
        version=$1 extra=$2
        shift 2
        d=/tmp/mytool-$version
        rm -rf "$d"
        mkdir -p "$d/DEBIAN" "$d/usr/bin"
        printf '#!/bin/sh\necho mytool %s\n' "$version" >"$d/usr/bin/mytool"
        chmod 755 "$d/usr/bin/mytool"
        slaves=''
        for page in "$@"; do
            slave=${page%%=*} file=${page#*=}
            mkdir -p "$d/usr/share/man/${file%/*}"
            echo ".TH MYTOOL 1" | gzip -9n >"$d/usr/share/man/$file.gz"
            slaves="$slaves --slave $slave $m/man1/mytool-editor.${slave##*.}.gz /usr/share/man/$file.gz"
        done
        printf 'Package: mytool\nVersion: %s\nArchitecture: all\nMaintainer: t <t@example.org>\nDepends: syskit-selection\nDescription: test\n' \
            "$version" >"$d/DEBIAN/control"
        cat >"$d/DEBIAN/postinst" <<POSTINST
#!/bin/sh
set -e
case "\$1" in
configure|abort-upgrade|abort-remove|abort-deconfigure)
    optella-register --add mytool-editor /usr/local/bin/mytool-editor /usr/bin/mytool 50 $slaves
    $extra
    ;;
esac
POSTINST
        cat >"$d/DEBIAN/prerm" <<'PRERM'
#!/bin/sh
set -e
case "$1" in
remove|deconfigure)
    optella-register --remove mytool-editor /usr/bin/mytool
    ;;
esac
PRERM
        chmod 755 "$d/DEBIAN/postinst" "$d/DEBIAN/prerm"
        dpkg-deb --root-owner-group -b "$d" "/tmp/mytool_$version.deb" >/dev/null
    }
    # links_are WHAT "LINK TARGET"...: the links of mytool are these, no
    # other, and no temporary one is left beside them.
    links_are() {
        what=$1
        shift
        want=$(for l in "$@"; do echo "$l"; done | sort)
        have=$(for l in /usr/local/bin/mytool-editor "$m"/man*/mytool-editor.*; do
            if [ -L "$l" ]; then echo "$l $(readlink "$l")"; fi
        done | sort)
        [ "$have" = "$want" ] || { printf 'links:\n%s\nwanted:\n%s\n' "$have" "$want"; bad "$what: wrong links"; }
        for l in /usr/local/bin/mytool-editor "$m"/man*/mytool-editor.*; do
            [ ! -L "$l" ] || [ -e "$l" ] || bad "$what: $l points at a file that is gone"
        done
        if ls -a /usr/local/bin "$m"/man* 2>/dev/null | grep -q optella-new; then
            bad "$what: a temporary link is left"
        fi
    }
    mytool_deb 1 '' ed.1=man1/mytool-ed.1 ed.5=man1/mytool.5 ed.8=man1/mytool.8
    mytool_deb 2 '' ed.1=man1/mytool-ed2.1 ed.5=man1/mytool.5
    mytool_deb 3 '' ed.1=man1/mytool-ed2.1 ed-conf.5=man1/mytool.5
    mytool_deb 4 '[ ! -e /tmp/fail-once ] || { rm /tmp/fail-once; exit 1; }' ed.1=man1/mytool-ed4.1
    bin="/usr/local/bin/mytool-editor /usr/bin/mytool"
    one="$m/man1/mytool-editor.1.gz /usr/share/man"
    five="$m/man1/mytool-editor.5.gz /usr/share/man/man1/mytool.5.gz"
    for v in 1 2 3; do
        dpkg -i "/tmp/mytool_$v.deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg -i mytool $v"; }
        case $v in
        1) links_are "mytool 1" "$bin" "$one/man1/mytool-ed.1.gz" "$five" \
            "$m/man1/mytool-editor.8.gz /usr/share/man/man1/mytool.8.gz" ;;
        *) links_are "mytool $v" "$bin" "$one/man1/mytool-ed2.1.gz" "$five" ;;
        esac
    done
    [ "$(optella-list -a -S | grep -c '^ed')" = 2 ] || bad "mytool 3 has not two slaves: $(optella-list -a -S)"
    optella-list ed-conf.5 >/dev/null || bad "mytool 3's slave ed-conf.5 is not in the database"
    touch /tmp/fail-once
    dpkg -i /tmp/mytool_4.deb >/tmp/dpkg.log 2>&1 && bad "mytool 4's postinst did not fail"
    dpkg --configure -a >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg --configure -a"; }
    [ "$(dpkg-query -W -f='${Status} ${Version}' mytool)" = "install ok installed 4" ] ||
        bad "mytool 4 is not installed after dpkg --configure -a"
    links_are "mytool 4" "$bin" "$one/man1/mytool-ed4.1.gz"
    dpkg --remove mytool >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg --remove mytool"; }
    links_are "mytool removed"
    optella-list mytool-editor >/dev/null 2>&1 && bad "mytool-editor is left in the database"
    dpkg --purge mytool >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg --purge mytool"; }
    return 0
}
step "syskit-selection: a package's life, from optella-register(1)'s example"
selection_package_life

dpkg --purge syskit-selection-dbgsym syskit-selection >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; bad "dpkg --purge syskit-selection"; }
[ ! -e /var/lib/optella ] || { find /var/lib/optella; bad "/var/lib/optella is left after purge"; }

finish "package installation"
INSIDE
OUTSIDE
