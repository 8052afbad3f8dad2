#!/usr/bin/env bash
# Sets up, builds and tests the whole tree.
#
#   ./build.sh                 install missing Debian packages, build, show a demonstration
#   ./build.sh test            the same set-up, then three builds with all their tests:
#                              native, 32-bit x86 (C-library-only deliverables), and
#                              AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
jobs=$(nproc)

# Everything the build, the tests and the benchmarks need, from Debian 12.
packages=(
    build-essential cmake g++ gcc-multilib g++-multilib libgtest-dev googletest
    clang libclang-rt-14-dev file procps util-linux binutils dpkg-dev
    libx11-dev libxtst-dev xvfb x11-xserver-utils
    libpam0g-dev libfaketime faketime mawk gzip valgrind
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

# build DIR [cmake options...]: configure and build one tree.
build() {
    local dir=$1
    shift
    echo "== building $dir"
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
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
        run_tests build
        build build/m32 $werror -DSYSKIT_M32=ON
        run_tests build/m32
        build build/sanitize $werror -DSYSKIT_SANITIZE=ON
        run_tests build/sanitize
        ;;
    *)
        sed -n '2,8s/^# \{0,1\}//p' "$0" >&2
        exit 2
        ;;
    esac
}

main "$@"
