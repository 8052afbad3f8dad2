#!/usr/bin/env bash
# Sets up, builds and tests the whole tree.
#
#   ./build.sh                 install missing Debian packages, build, show a demonstration
#   ./build.sh test            the same set-up, then three builds with all their tests:
#                              native, 32-bit x86 (C-library-only deliverables), and
#                              AddressSanitizer + UndefinedBehaviorSanitizer
#   ./build.sh fuzz [SECONDS]  build the archive stub's libFuzzer target with clang, run it (60 s)
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
jobs=$(nproc)

# Everything the build, the tests and the benchmarks need, from Debian 12.
packages=(
    build-essential cmake g++ gcc-multilib g++-multilib libgtest-dev googletest
    clang libclang-rt-14-dev file procps util-linux binutils dpkg-dev
    libx11-dev libxtst-dev xvfb x11-xserver-utils
    libpam0g-dev libpugixml-dev libfaketime faketime mawk gzip valgrind qemu-user-static ccache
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
    echo "== this kernel runs no i386 programs: registering qemu-i386 with binfmt_misc"
    local misc=/proc/sys/fs/binfmt_misc
    [ -e $misc/register ] || mount -t binfmt_misc binfmt_misc $misc
    [ -e $misc/qemu-i386 ] || printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:PF' >$misc/register
    "$probe"
}

run_tests() {
    echo "== testing $1"
    ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300
}

demo() {
    local b=$top/build/bin
    echo
    echo "== what is built, in action"
    echo "\$ user-uid root"
    "$b/user-uid" root
    local elf=$top/build/tests/fixtures/hello32
    if [ -x "$elf" ]; then
        echo "\$ execgate -v hello32        # an i386 executable of this build"
        "$b/execgate" -v "$elf"
    fi
    if command -v Xvfb >/dev/null && command -v xset >/dev/null; then
        local xnum=$top/build/xvfb-display xpid word
        Xvfb -displayfd 3 -nolisten tcp -noreset 3>"$xnum" 2>/dev/null &
        xpid=$!
        for word in $(seq 50); do [ -s "$xnum" ] && break; sleep 0.1; done
        for word in on off; do
            echo "\$ padlite $word; xset q | grep -o 'Num Lock: *[a-z]*'   # on a private Xvfb"
            (export DISPLAY=:$(cat "$xnum"); "$b/padlite" $word; xset q | grep -o 'Num Lock: *[a-z]*') || true
        done
        kill "$xpid"; wait "$xpid" 2>/dev/null || true; rm -f "$xnum"
    fi
    local lh=$(mktemp -d) port=$((20000 + RANDOM % 40000)) lpid
    echo "\$ loadhub -n 1 -d -p $port & loadsend -c 1 -N demo -p $port localhost   # one report over loopback"
    (cd "$lh" && exec timeout 5 "$b/loadhub" -n 1 -d -p "$port") & lpid=$!
    sleep 0.3; "$b/loadsend" -c 1 -N demo -p "$port" localhost || true; wait "$lpid" || true; rm -rf "$lh"
    local qd=$(mktemp -d)
    echo "\$ qavpack -s qavsfxjr -c 'syskit demo' -o demo.run README.md cmake && ./demo.run   # in a temporary directory"
    (cd "$top" && "$b/qavpack" -s "$b/qavsfxjr" -c 'syskit demo' -o "$qd/demo.run" README.md cmake) && (cd "$qd" && ./demo.run) || true; rm -rf "$qd"
}

main() {
    install_missing
    case "${1:-}" in
    "")
        build build
        demo
        ;;
    test)
        local werror=-DSYSKIT_WERROR=ON
        build build $werror
        enable_i386
        run_tests build
        # The two checking builds need no debugger information; -O1 keeps
        # their compile time down.
        local quick=(-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1)
        build build/m32 $werror -DSYSKIT_M32=ON "${quick[@]}"
        run_tests build/m32
        build build/sanitize $werror -DSYSKIT_SANITIZE=ON "${quick[@]}"
        run_tests build/sanitize
        ;;
    fuzz)
        archive-stub/fuzz/run.sh "$top/build/fuzz" "${2:-60}"
        ;;
    *)
        sed -n '2,9s/^# \{0,1\}//p' "$0" >&2
        exit 2
        ;;
    esac
}

main "$@"
