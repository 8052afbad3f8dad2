#!/usr/bin/env bash
# Sets up, builds and tests the whole tree; usage() below lists what it does.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
jobs=$(nproc)

usage() {
    cat <<'EOF_USAGE'
usage: ./build.sh [test | deb | check | fuzz [SECONDS]]

  ./build.sh                 install missing Debian packages, build, show a demonstration
  ./build.sh test            the same set-up, then the format and shell checks and three
                             builds with all their tests: native, 32-bit x86 (C-library-only
                             deliverables), and AddressSanitizer + UndefinedBehaviorSanitizer;
                             then the Debian packages
  ./build.sh deb             build the Debian packages into build/deb and check them
                             (lintian, a scratch-root install, the unit); part of test
  ./build.sh check           the format check (clang-format) and the shell check (shellcheck)
  ./build.sh fuzz [SECONDS]  build the archive stub's libFuzzer targets with clang, run them (60 s)
EOF_USAGE
}

# Everything the build, the tests and the benchmarks need, from Debian 12.
packages=(
    build-essential cmake g++ gcc-multilib g++-multilib libgtest-dev googletest
    clang libclang-rt-14-dev file procps util-linux binutils dpkg-dev
    libx11-dev libxtst-dev xvfb x11-xserver-utils
    libpam0g-dev libpugixml-dev libfaketime faketime mawk gzip valgrind qemu-user-static ccache
    debhelper lintian systemd pkgconf
)

install_missing() {
    local missing=() p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "== installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "build.sh: these packages are missing and only root can install them" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build DIR [cmake options...]: configure and build one tree.  ccache keeps
# repeated builds on one machine short.
build() {
    local dir=$1
    shift
    echo "== building $dir"
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# The 32-bit tests run i386 programs.  Kernels built or booted without
# 32-bit support refuse them ("Exec format error"); there, i386 ELF files are
# handed to qemu's user-mode emulator through binfmt_misc (flag P keeps the
# argv[0] that the caller gave, F opens the emulator once, at registration).
enable_i386() {
    local probe=$top/build/i386-probe
    printf 'int main(void){return 0;}\n' | gcc -m32 -x c -o "$probe" -
    "$probe" 2>/dev/null && return
    if [ "$(id -u)" -ne 0 ]; then
        echo "build.sh: this kernel runs no i386 programs, and only root may register" \
            "qemu-i386 with binfmt_misc for the 32-bit tests" >&2
        exit 1
    fi
    local misc=/proc/sys/fs/binfmt_misc
    echo "== this kernel runs no i386 programs: registering qemu-i386 with binfmt_misc,"
    echo "   for the whole host, so that the 32-bit build's tests run (undo: echo -1 >$misc/qemu-i386)"
    [ -e $misc/register ] || mount -t binfmt_misc binfmt_misc $misc
    [ -e $misc/qemu-i386 ] || printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:PF' >$misc/register
    "$probe"
}

run_tests() {
    echo "== testing $1"
    ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300
}

# The demonstration: each step shows a command as a user would type it, runs
# it, and stops the script with the step named when the command fails or
# does not print what it should.
demo_failed() {
    echo "build.sh: demonstration step failed: $1" >&2
    exit 1
}

# step SHOWN PATTERNS COMMAND...: runs COMMAND (a program or a function),
# prints its output, and demands a zero status and, for each line of
# PATTERNS, an output line that matches it as an extended regular expression.
step() {
    local shown=$1 patterns=$2 out pattern rc=0
    shift 2
    echo "\$ $shown"
    out=$("$@" 2>&1) || rc=$?
    [ $rc -eq 0 ] || { printf '%s\n' "$out"; demo_failed "$shown (exit status $rc)"; }
    printf '%s\n' "$out"
    while IFS= read -r pattern; do
        grep -Eq -- "$pattern" <<<"$out" || demo_failed "$shown (no line matching '$pattern')"
    done <<<"$patterns"
}

exit_status() {
    local rc=0
    "$@" || rc=$?
    echo "$rc"
}

demo() {
    local b=$top/build/bin
    t=$(mktemp -d)
    xpid=
    trap 'rm -rf "$t"; [ -z "$xpid" ] || kill "$xpid" 2>/dev/null || true' EXIT
    echo
    echo "== what is built, in action"

    # Installer helpers: outside a package script there is nothing to do.
    step "user-uid root" '^0$' "$b/user-uid" root
    step "libcache-refresh; echo \$?        # not run by a package script: no ldconfig" \
        '^0$' exit_status "$b/libcache-refresh"
    step "RPM_INSTALL_ARG1=1 erase-ldconfig; echo \$?   # a copy remains installed: no ldconfig" \
        '^0$' exit_status env RPM_INSTALL_ARG1=1 "$b/erase-ldconfig"

    # update only shows the parameters here: as root without -d it would
    # leave its two daemons behind.
    step "update -d                        # on a kernel without the bdflush call it says so" \
        '^bdflush version ' "$b/update" -d

    local elf=$top/build/tests/fixtures/hello32
    if [ -f "$elf" ]; then
        cp "$elf" "$t/hello32"
        step "execgate -v hello32               # an i386 program of this build" \
            'hello32: Non-executable stack area' "$b/execgate" -v "$t/hello32"
        demo_execgate() { "$b/execgate" -e "$t/hello32" && "$b/execgate" -v "$t/hello32"; }
        step "execgate -e hello32 && execgate -v hello32" \
            'hello32: Executable stack area' demo_execgate
    fi

    local xnum=$t/xdisplay word
    Xvfb -displayfd 3 -nolisten tcp -noreset 3>"$xnum" 2>/dev/null &
    xpid=$!
    for word in $(seq 50); do [ -s "$xnum" ] && break; sleep 0.1; done
    [ -s "$xnum" ] || demo_failed "Xvfb did not start"
    demo_padlite() { DISPLAY=:$(cat "$xnum") "$b/padlite" "$1" && DISPLAY=:$(cat "$xnum") xset q | grep -o 'Num Lock: *[a-z]*'; }
    for word in on off; do
        step "padlite $word; xset q | grep -o 'Num Lock: *[a-z]*'   # on a private Xvfb" \
            "Num Lock: *$word" demo_padlite $word
    done
    kill "$xpid"; wait "$xpid" 2>/dev/null || true; xpid=

    local port=$((20000 + RANDOM % 40000))
    demo_loadhub() {
        mkdir "$t/loadhub"
        (cd "$t/loadhub" && exec timeout 10 "$b/loadhub" -n 1 -d -p "$port") &
        local lpid=$!
        sleep 0.3
        "$b/loadsend" -c 1 -N demo -p "$port" localhost
        wait "$lpid"
    }
    step "loadhub -n 1 -d -p $port & loadsend -c 1 -N demo -p $port localhost   # one report over loopback" \
        $'^demo [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [0-9.]+$\n^demo +min= *[0-9.]+ +max=' demo_loadhub

    demo_qavpack() {
        (cd "$top" && "$b/qavpack" -s "$b/qavsfxjr" -c 'syskit demo' -o "$t/demo.run" README.md cmake) &&
            mkdir "$t/unpacked" && (cd "$t/unpacked" && "$t/demo.run") &&
            cmp "$top/README.md" "$t/unpacked/README.md"
    }
    step "qavpack -s qavsfxjr -c 'syskit demo' -o demo.run README.md cmake && ./demo.run   # elsewhere" \
        '^Extracted 3 file\(s\)' demo_qavpack

    # The selection tools on a database of their own: "editor" may be ed or sh.
    if [ -x "$b/optella-list" ]; then
        mkdir "$t/optella"
        printf '<optella><directories><current>%s</current></directories></optella>\n' \
            "$t/optella" >"$t/optella.xml"
        printf '<database>\n<entry name="editor" link="%s">\n%s\n%s\n</entry>\n</database>\n' "$t/editor" \
            '<candidate path="/bin/ed" priority="50"/>' '<candidate path="/bin/sh" priority="40"/>' \
            >"$t/optella/database.xml"
        step "optella-list -c optella.xml -s -C editor   # a scratch database" \
            $'^\tmode: auto$\n^\t\t50 : /bin/ed$' "$b/optella-list" -c "$t/optella.xml" -s -C editor
        demo_optella() { "$b/optella-update" -c "$t/optella.xml" && readlink "$t/editor"; }
        step "optella-update -c optella.xml && readlink editor" '^/bin/ed$' demo_optella
    fi

    local app=$top/build/tests/credpair_pam_app mod=$top/build/tests/pam_credpair_testmod.so
    if [ -x "$app" ] && [ -f "$mod" ]; then
        printf 'auth required %s user=alice password=s3cret\n' "$mod" >"$t/demo"
        step "credpair_pam_app CONF demo alice s3cret demo alice wrong   # PAM_SUCCESS, then PAM_AUTH_ERR" \
            $'^demo 0$\n^demo 7$' "$app" "$t" demo alice s3cret demo alice wrong
    fi
    rm -rf "$t"
    trap - EXIT
    echo "== the demonstration went as shown"
}

# Builds the Debian packages from a copy of the tree in build/deb, since
# dpkg-buildpackage writes them next to the tree it builds, then checks them.
# The tests are left out of the package build: the native build has run them
# on the same sources.
debs() {
    local out=$top/build/deb
    echo "== building the Debian packages in $out"
    rm -rf "$out"
    mkdir -p "$out/syskit"
    tar -C "$top" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . |
        tar -xf - -C "$out/syskit"
    (cd "$out/syskit" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -Pnocheck -j"$jobs") \
        >"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log"; echo "build.sh: dpkg-buildpackage failed" >&2; exit 1; }
    rm -rf "$out/syskit"
    "$top/tests/package_test.sh" "$out"
}

# The tree's own format (.clang-format, the kernel's own under kernel/) over
# every C and C++ file, and shellcheck over every shell script; either names
# the file and line it fails on.
check() {
    echo "== checking format and shell scripts"
    local sources=() scripts=() f
    mapfile -t sources < <(git -C "$top" ls-files '*.c' '*.h' '*.cpp' '*.hpp')
    clang-format --dry-run -Werror "${sources[@]}"
    while read -r f; do
        [ -f "$f" ] && head -n 1 "$f" | grep -Eq '^#!.*[/ ](ba|da)?sh( |$)' && scripts+=("$f")
    done < <(git -C "$top" ls-files)
    shellcheck "${scripts[@]}"
}

main() {
    install_missing
    case "${1:-}" in
    "")
        build build
        demo
        ;;
    test)
        check
        local werror=-DSYSKIT_WERROR=ON
        build build $werror
        enable_i386
        run_tests build
        demo
        # The two checking builds need no debugger information; -O1 keeps
        # their compile time down.
        local quick=(-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1)
        build build/m32 $werror -DSYSKIT_M32=ON "${quick[@]}"
        run_tests build/m32
        build build/sanitize $werror -DSYSKIT_SANITIZE=ON "${quick[@]}"
        run_tests build/sanitize
        debs
        ;;
    deb)
        debs
        ;;
    check)
        check
        ;;
    fuzz)
        archive-stub/fuzz/run.sh "$top/build/fuzz" "${2:-60}"
        ;;
    *)
        usage >&2
        exit 2
        ;;
    esac
}

main "$@"
