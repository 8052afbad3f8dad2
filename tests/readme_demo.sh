#!/usr/bin/env bash
# README's "At work", run: the table below holds each command of that block
# as README writes it, with patterns (extended regular expressions, \t a
# tab) for the lines it must print.  The table and README must agree: the
# same commands in the same order, and under each command as many patterns
# as README shows lines, each matching its line, so that neither changes
# without the other.  Each command then runs as written, with sh, in a
# scratch directory, and must end with status 0 and print those lines and
# no others, each matching its pattern: what the run prints is README's
# block, with its own dates, times, loads and port.  The first failure ends
# the run, naming the command.
#
# build.sh and ctest run it on a build (BUILD_DIR/bin first on PATH, and
# the PAM test module of BUILD_DIR/tests); package_install_test.sh on the
# installed packages.
#   tests/readme_demo.sh README [BUILD_DIR]
# Exits 77 (skipped) where a tool the commands need is missing.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=${2:+$(cd "$2" && pwd)}

# "$ COMMAND" as README shows it (without the comment after it), then one
# pattern a line for what it prints.  Dates, times, loads and the port vary.
table=$(
    cat <<'TABLE'
$ mkdir notes && echo 'a note' >notes/first.txt && echo hello >hello.txt
$ qavpack -S -c 'my files' -o demo.run hello.txt notes
$ ./demo.run out/
    ^QAVSFXJR [0-9.]+ - QAV Archive Self-Extractor\.$
    ^$
    ^Processing archive: \./demo\.run$
    ^my files$
    ^Extracting out/hello\.txt \. OK$
    ^Extracting out/notes     OK$
    ^Extracting out/notes/first\.txt \. OK$
    ^Extracted 3 file\(s\)$
$ loadhub -p 7000 -d &
    ^loadhub \.\.\. receiving system load information, writing log file$
    ^\tport number "[0-9]+"$
    ^\tlog file "log"$
    ^\told log file "log\.old"$
$ loadsend -c 1 -N demo -p 7000 localhost
    ^demo [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]+\.[0-9]{2}$
$ update -d
    ^bdflush version 1\.4$
    ^bdupdate:\(0\) bdflush\(00000002,&d\)=-1 38$
    ^bdflush: Function not implemented$
$ printf 'int main(void) { return 0; }\n' >prog.c
$ gcc -m32 -no-pie -o prog prog.c
$ execgate -e prog && execgate -v prog
    ^prog: Executable stack area$
$ padlite on; xset q | grep -o 'Num Lock: *[a-z]*'
    ^Num Lock: *on$
$ mkdir optella && echo "<optella><directories><current>$PWD/optella</current></directories></optella>" >optella.xml
$ optella-register -c optella.xml --add pager "$PWD/pager" /bin/more 50
$ optella-register -c optella.xml --add pager "$PWD/pager" /bin/cat 40
$ optella-update -c optella.xml && readlink pager
    ^/bin/more$
$ optella-list -c optella.xml -s -C pager
    ^pager$
    ^\tstatus: master$
    ^\tmode: auto$
    ^\tpoints to: /bin/more$
    ^\t\tcandidates:$
    ^\t\t40 : /bin/cat$
    ^\t\t50 : /bin/more$
$ user-uid root
    ^0$
$ RPM_INSTALL_ARG1=1 erase-ldconfig; echo $?
    ^0$
$ libcache-refresh; echo $?
    ^0$
$ nssrepair-run; echo $?
    ^0$
TABLE
)

demo_failed() {
    echo "readme_demo: demonstration step failed: $1" >&2
    exit 1
}

# README's "At work" block as it stands.
console_block() {
    awk '
        /^## At work/ { heading = 1 }
        heading && !block && /^```console/ { block = 1; next }
        block && /^```/ { exit }
        block { print }
    ' "$readme"
}

# The block in the table's form: "$ COMMAND" lines, each followed by the
# lines shown under it, indented; comments ("   # ...") are left out.
readme_block() {
    console_block | awk '
        { sub(/[ \t]+# .*$/, "") }
        /^\$ / { print; next }
        { print "    " $0 }
    '
}

# shown_command COMMAND: README's own line for the command, its comment
# included.
shown_command() {
    console_block | c="\$ $1" awk '{ line = $0; sub(/[ \t]+# .*$/, "", line) } line == ENVIRON["c"] { print; exit }'
}

# agree: the table's commands are README's, in order, and the patterns
# under each match the lines that README shows under it, one to one.
agree() {
    local shown table_commands readme_commands
    shown=$(readme_block)
    table_commands=$(grep '^\$ ' <<<"$table")
    readme_commands=$(grep '^\$ ' <<<"$shown")
    [ -n "$readme_commands" ] || demo_failed "README has no \"At work\" block"
    if [ "$table_commands" != "$readme_commands" ]; then
        diff <(echo "$readme_commands") <(echo "$table_commands") >&2 || true
        demo_failed "the table's commands are not README's (< README, > the table)"
    fi
    local command why
    while IFS= read -r command; do
        command=${command#\$ }
        why=$(lines_match "$(shown_under "$command" <<<"$shown")" \
            "$(shown_under "$command" <<<"$table")") ||
            demo_failed "$command (README and the table differ: $why)"
    done <<<"$readme_commands"
}

# shown_under COMMAND: of a block on standard input, the lines shown under
# "$ COMMAND", unindented.
shown_under() {
    c="\$ $1" awk '$0 == ENVIRON["c"] { on = 1; next } /^\$ / { on = 0 } on { print substr($0, 5) }'
}

# matches LINE PATTERN: LINE matches PATTERN, its \t a tab.
matches() {
    local pattern
    pattern=$(printf '%b' "$2")
    grep -Eq -- "$pattern" <<<"$1"
}

# lines_match TEXT PATTERNS: TEXT has one line for each line of PATTERNS,
# in order, matching it, and no other line; else says where they differ.
lines_match() {
    local lines=() patterns=() i
    [ -z "$1" ] || mapfile -t lines <<<"$1"
    [ -z "$2" ] || mapfile -t patterns <<<"$2"
    if [ ${#lines[@]} -ne ${#patterns[@]} ]; then
        echo "${#lines[@]} lines for ${#patterns[@]} patterns"
        return 1
    fi
    for i in "${!patterns[@]}"; do
        if ! matches "${lines[i]}" "${patterns[i]}"; then
            echo "line $((i + 1)), '${lines[i]}', does not match '${patterns[i]}'"
            return 1
        fi
    done
}

# run_shown COMMAND: runs README's command here.  The collector runs in the
# background as README shows it, with -n 1 so that it ends after the one
# report, on README's port or a free one; the report it prints is part of
# what loadsend's command shows.  padlite gets the display of an Xvfb of its
# own.
run_shown() {
    case $1 in
    "loadhub -p 7000 -d &") collector_start ;;
    "loadsend -c 1 -N demo -p 7000 localhost") collector_report ;;
    "padlite on; "*) DISPLAY=$display sh -c "$1" ;;
    *) sh -c "$1" ;;
    esac
}

udp_port_bound() {
    grep -qsi ":$(printf %04X "$1") " /proc/net/udp /proc/net/udp6
}

# Tries the ports from README's on until one is bound: another program may
# take a port between the look and loadhub's bind.
collector_start() {
    local tries
    port=7000
    for tries in 1 2 3 4 5; do
        while udp_port_bound "$port"; do port=$((port + 1)); done
        rm -rf loadhub
        mkdir loadhub
        # Line-buffered, as on a terminal, so that the banner shows first.
        (cd loadhub && exec timeout 10 stdbuf -oL loadhub -p "$port" -d -n 1 >../loadhub.out 2>&1) &
        collector=$!
        eventually collector_ready || demo_failed "loadhub -p $port -d & (no port bound)"
        if kill -0 "$collector" 2>/dev/null; then
            cat loadhub.out
            return 0
        fi
        wait "$collector" || true
        port=$((port + 1))
    done
    demo_failed "loadhub -p $port -d & (no free port after $tries tries)"
}

collector_ready() {
    ! kill -0 "$collector" 2>/dev/null || udp_port_bound "$port"
}

# What README shows of it: the line the collector printed on receipt.  The
# day's report that follows, from its end after the one report (-n 1), is
# not shown: README's collector runs on.
collector_report() {
    loadsend -c 1 -N demo -p "$port" localhost
    wait "$collector" || demo_failed "loadhub -p $port -d & (exit status $?)"
    tail -n +5 loadhub.out | sed '/^$/,$d'
}

# Each command of the table, run and checked against its patterns.
run_table() {
    local command
    while IFS= read -r command; do
        command=${command#\$ }
        run_checked "$command" "$(shown_under "$command" <<<"$table")"
    done < <(grep '^\$ ' <<<"$table")
}

# run_checked COMMAND PATTERNS: shows the command as README does, runs it
# and shows what it printed (carriage returns left out), then checks its
# status and that it printed a line for each pattern, in order, and no
# other.
run_checked() {
    local out why rc=0
    shown_command "$1"
    # Not in a subshell: the collector's command starts what the next waits for.
    run_shown "$1" >"$scratch/out" 2>&1 || rc=$?
    out=$(tr -d '\r' <"$scratch/out")
    [ -z "$out" ] || printf '%s\n' "$out"
    [ $rc -eq 0 ] || demo_failed "$1 (exit status $rc)"
    why=$(lines_match "$out" "$2") || demo_failed "$1 (not what README shows: $why)"
}

# What the commands left: the archive unpacked what was packed.
check_left() {
    [ "$(cat out/hello.txt out/notes/first.txt)" = $'hello\na note' ] ||
        demo_failed "./demo.run out/ (the files differ from what was packed)"
}

# libpam_credpair through a real PAM stack with the tests' module, which
# only a build has.  README tells of it in words, not in its block, so it
# prints nothing unless it fails: PAM_SUCCESS (0) for the right password,
# then PAM_AUTH_ERR (7) for a wrong one.
demo_pam() {
    local app=$build/tests/credpair_pam_app mod=$build/tests/pam_credpair_testmod.so out
    [ -n "$build" ] && [ -x "$app" ] && [ -f "$mod" ] || return 0
    printf 'auth required %s user=alice password=s3cret\n' "$mod" >demo
    out=$("$app" "$PWD" demo alice s3cret demo alice wrong 2>&1) ||
        demo_failed "credpair_pam_app, PAM through libpam_credpair (exit status $?): $out"
    [ "$out" = $'demo 0\ndemo 7' ] ||
        demo_failed "credpair_pam_app, PAM through libpam_credpair (not demo 0, then demo 7): $out"
}

agree
[ -z "$build" ] || PATH=$build/bin:$PATH
for tool in Xvfb xset gcc stdbuf timeout; do
    command -v "$tool" >/dev/null || skip "needs $tool, which README's commands use"
done
printf 'int main(void){return 0;}\n' | gcc -m32 -x c -o /dev/null - 2>/dev/null ||
    skip "needs gcc -m32 (gcc-multilib), which README's commands use"
getent hosts localhost >/dev/null || skip "needs a name for localhost, which loadsend is given"

# The commands run in scratch/demo, an empty directory; what they print is
# kept beside it.
scratch=$(mktemp -d)
xpid=
trap '[ -z "$xpid" ] || kill "$xpid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
Xvfb -displayfd 3 -nolisten tcp -noreset 3>"$scratch/xdisplay" 2>/dev/null &
xpid=$!
eventually test -s "$scratch/xdisplay" || demo_failed "Xvfb did not start"
display=:$(cat "$scratch/xdisplay")
mkdir "$scratch/demo"
cd "$scratch/demo"
run_table
check_left
demo_pam
