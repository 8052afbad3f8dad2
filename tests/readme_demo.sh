#!/usr/bin/env bash
# README's "At work", run: each step shows a command as README writes it,
# runs that very text with sh in a scratch directory, and stops with the step
# named when README does not show the command, or when the command fails or
# does not print what README shows under it.  build.sh runs it on the build
# (BUILD_DIR/bin first on PATH, and the PAM test module of BUILD_DIR/tests);
# package_install_test.sh runs it on the installed packages.
#   tests/readme_demo.sh README [BUILD_DIR]
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=${2:+$(cd "$2" && pwd)}

demo_failed() {
    echo "readme_demo: demonstration step failed: $1" >&2
    exit 1
}

# shown_in_readme COMMAND: README shows "$ COMMAND" at the start of a line.
shown_in_readme() {
    grep -Fq -- "\$ $1" "$readme" || demo_failed "$1 (README shows no such command)"
}

# run_step SHOWN PATTERNS COMMAND...: runs COMMAND, prints its output, and
# demands a zero status and, for each line of PATTERNS, an output line that
# matches it as an extended regular expression.
run_step() {
    local shown=$1 patterns=$2 pattern rc=0
    shift 2
    echo "\$ $shown"
    out=$("$@" 2>&1) || rc=$?
    [ -z "$out" ] || printf '%s\n' "$out"
    [ $rc -eq 0 ] || demo_failed "$shown (exit status $rc)"
    [ -n "$patterns" ] || return 0
    while IFS= read -r pattern; do
        grep -Eq -- "$pattern" <<<"$out" || demo_failed "$shown (no line matching '$pattern')"
    done <<<"$patterns"
}

# as_shown COMMAND PATTERNS: README's COMMAND, run as written.
as_shown() {
    shown_in_readme "$1"
    run_step "$1" "$2" sh -c "$1"
}

demo_archive() {
    as_shown "mkdir notes && echo 'a note' >notes/first.txt && echo hello >hello.txt" ''
    as_shown "qavpack -S -c 'my files' -o demo.run hello.txt notes" ''
    as_shown "./demo.run out/" $'^QAVSFXJR [0-9.]+ - QAV Archive Self-Extractor\.\r$
^Processing archive: \./demo\.run\r$\n^my files\r$\n^Extracting out/hello\.txt \. OK\r$
^Extracting out/notes     OK\r$\n^Extracting out/notes/first\.txt \. OK\r$\n^Extracted 3 file\\(s\\)\r$'
    [ "$(cat out/hello.txt out/notes/first.txt)" = $'hello\na note' ] ||
        demo_failed "./demo.run out/ (the files differ from what was packed)"
}

# The collector in the background, as README shows it, but ending after the
# one report (-n 1) and line-buffered, as on a terminal, so that the banner
# shows before the report.  README's port, or a free one should another
# program hold it.
demo_loadhub() {
    local port=7000 hex
    while grep -qsi ":$(printf %04X $port) " /proc/net/udp /proc/net/udp6; do port=$((port + 1)); done
    hex=$(printf %04X $port)
    shown_in_readme "loadhub -p 7000 -d &"
    shown_in_readme "loadsend -c 1 -N demo -p 7000 localhost"
    mkdir loadhub
    (cd loadhub && exec timeout 10 stdbuf -oL loadhub -p "$port" -d -n 1 >../loadhub.out 2>&1) &
    local lpid=$!
    echo "\$ loadhub -p $port -d &"
    eventually grep -qsi ":$hex " /proc/net/udp /proc/net/udp6 || demo_failed "loadhub -p $port -d & (no port bound)"
    cat loadhub.out
    run_step "loadsend -c 1 -N demo -p $port localhost" '' loadsend -c 1 -N demo -p "$port" localhost
    wait "$lpid" || demo_failed "loadhub -p $port -d & (exit status $?)"
    tail -n +5 loadhub.out
    local line
    for line in '^loadhub \.\.\. receiving system load information, writing log file$' \
        "^	port number \"$port\"\$" '^	log file "log"$' '^	old log file "log.old"$' \
        '^demo [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]+\.[0-9]{2}$'; do
        grep -Eq -- "$line" loadhub.out || demo_failed "loadhub -p $port -d & (no line matching '$line')"
    done
}

# update only shows the parameters here: as root without -d it would leave
# its two daemons behind.  On a kernel without the bdflush call it prints
# exactly README's three lines (in another order through a pipe, which
# buffers the standard output).
demo_update() {
    as_shown "update -d" '^bdflush version 1\.4$'
    if grep -q 'Function not implemented' <<<"$out"; then
        [ "$(sort <<<"$out")" = "$(printf '%s\n' 'bdflush version 1.4' \
            'bdupdate:(0) bdflush(00000002,&d)=-1 38' 'bdflush: Function not implemented' | sort)" ] ||
            demo_failed "update -d (other lines than README shows)"
    fi
}

demo_execgate() {
    as_shown "printf 'int main(void) { return 0; }\n' >prog.c" ''
    as_shown "gcc -m32 -no-pie -o prog prog.c" ''
    as_shown "execgate -e prog && execgate -v prog" '^prog: Executable stack area$'
}

demo_padlite() {
    local xnum=$PWD/xdisplay
    Xvfb -displayfd 3 -nolisten tcp -noreset 3>"$xnum" 2>/dev/null &
    xpid=$!
    eventually test -s "$xnum" || demo_failed "Xvfb did not start"
    DISPLAY=:$(cat "$xnum") as_shown "padlite on; xset q | grep -o 'Num Lock: *[a-z]*'" '^Num Lock: *on$'
    kill "$xpid"
    wait "$xpid" 2>/dev/null || true
    xpid=
}

# The selection tools on a database of their own: "pager" may be more or cat.
# $PWD is README's text, for the sh that runs each command to expand.
# shellcheck disable=SC2016
demo_selection() {
    as_shown 'mkdir optella && echo "<optella><directories><current>$PWD/optella</current></directories></optella>" >optella.xml' ''
    as_shown 'optella-register -c optella.xml --add pager "$PWD/pager" /bin/more 50' ''
    as_shown 'optella-register -c optella.xml --add pager "$PWD/pager" /bin/cat 40' ''
    as_shown "optella-update -c optella.xml && readlink pager" '^/bin/more$'
    as_shown "optella-list -c optella.xml -s -C pager" \
        $'^pager$\n^\tstatus: master$\n^\tmode: auto$\n^\tpoints to: /bin/more$\n^\t\tcandidates:$\n^\t\t40 : /bin/cat$\n^\t\t50 : /bin/more$'
}

demo_installer() {
    as_shown "user-uid root" '^0$'
    as_shown "RPM_INSTALL_ARG1=1 erase-ldconfig; echo \$?" '^0$'
    as_shown "libcache-refresh; echo \$?" '^0$'
    as_shown "nssrepair-run; echo \$?" '^0$'
}

# libpam_credpair through a real PAM stack with the tests' module, which
# only a build has.
demo_pam() {
    local app=$build/tests/credpair_pam_app mod=$build/tests/pam_credpair_testmod.so
    [ -n "$build" ] && [ -x "$app" ] && [ -f "$mod" ] || return 0
    printf 'auth required %s user=alice password=s3cret\n' "$mod" >demo
    run_step "credpair_pam_app CONF demo alice s3cret demo alice wrong   # PAM_SUCCESS, then PAM_AUTH_ERR" \
        $'^demo 0$\n^demo 7$' "$app" "$PWD" demo alice s3cret demo alice wrong
}

demo_dir=$(mktemp -d)
xpid=
trap '[ -z "$xpid" ] || kill "$xpid" 2>/dev/null || true; rm -rf "$demo_dir"' EXIT
cd "$demo_dir"
[ -z "$build" ] || PATH=$build/bin:$PATH
demo_archive
demo_loadhub
demo_update
demo_execgate
demo_padlite
demo_selection
demo_installer
demo_pam
