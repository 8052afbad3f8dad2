#!/usr/bin/env bash
# Sets up, builds and tests the whole tree; usage() below lists what it does.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
jobs=$(nproc)

usage() {
    cat <<'EOF_USAGE'
usage: ./build.sh [test | deb | check | fresh | buildd | fuzz [SECONDS] | -h | --help]

  ./build.sh                 install missing Debian packages, build, show a demonstration
  ./build.sh test            the same set-up, then the format and shell checks and three
                             builds with all their tests: native, 32-bit x86 (C-library-only
                             deliverables), and AddressSanitizer + UndefinedBehaviorSanitizer;
                             then the Debian packages
  ./build.sh deb             build the Debian packages into build/deb and check them
                             (lintian, the unit, an install on a throwaway copy of this
                             machine); part of test
  ./build.sh check           the format check (clang-format) and the shell check (shellcheck)
  ./build.sh fresh           both set-up commands on a minimal Debian 12 made with mmdebstrap
                             in a scratch directory, from a clone of the committed tree (long)
  ./build.sh buildd          the Debian packages built as a buildd builds them, with their
                             tests: a clean Debian 12 chroot with the Build-Depends only,
                             dpkg-buildpackage as a plain user with fakeroot (long)
  ./build.sh fuzz [SECONDS]  build every libFuzzer target with clang and run them, sharing
                             SECONDS (60); one line per target, status 1 on any finding
EOF_USAGE
}

# What the tree needs from Debian 12: the Build-Depends in debian/control
# (the build and its tests, as a distribution builds the packages), and
# beyond them only what the other commands use.  `./build.sh fresh` proves
# the whole complete on a minimal system.
packages=(
    clang-format shellcheck git # check
    ccache                      # every build, as its compiler launcher
    g++-multilib libfaketime:i386 qemu-user-static # the 32-bit build and its tests
    clang libclang-rt-14-dev    # fuzz
    lintian iproute2            # deb: its checks, the trial installation's network
    ed                          # the demonstration's selection candidate
    mmdebstrap                  # fresh and buildd
)

# Checks both lists, each with one query, and installs what is missing: the
# Build-Depends through apt-get build-dep, which reads debian/control itself.
install_missing() {
    local missing=() build_deps=ok installed p
    installed=$(dpkg-query -W -f='${db:Status-Status} ${Package}:${Architecture}\n' \
        "${packages[@]%%:*}" 2>/dev/null | awk '$1 == "installed" { print $2 }' || true)
    for p in "${packages[@]}"; do
        case $p in
        *:*) grep -qx "$p" <<<"$installed" ;;
        *) grep -q "^$p:" <<<"$installed" ;;
        esac || missing+=("$p")
    done
    command -v dpkg-checkbuilddeps >/dev/null && dpkg-checkbuilddeps 2>/dev/null || build_deps=missing
    [ ${#missing[@]} -eq 0 ] && [ $build_deps = ok ] && return
    if [ "$(id -u)" -ne 0 ]; then
        [ $build_deps = ok ] || echo "build.sh: debian/control's Build-Depends are not all installed" >&2
        [ ${#missing[@]} -eq 0 ] || echo "build.sh: these packages are missing: ${missing[*]}" >&2
        echo "build.sh: only root can install them" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # The 32-bit tests fake the clock with the i386 build of libfaketime.
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -qq
    if [ $build_deps != ok ]; then
        echo "== installing debian/control's Build-Depends"
        apt-get build-dep -y -qq --no-install-recommends ./
    fi
    if [ ${#missing[@]} -ne 0 ]; then
        echo "== installing: ${missing[*]}"
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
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

# The demonstration: README's "At work", run on what was built, each command
# as README writes it (tests/readme_demo.sh, which the package installation
# test runs on the installed packages too).
demo() {
    echo
    echo "== what is built, in action (README's \"At work\")"
    "$top/tests/readme_demo.sh" "$top/README.md" "$top/build"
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
    shellcheck -x "${scripts[@]}"
    mapfile -t scripts < <(git -C "$top" ls-files '*.bash-completion')
    shellcheck -s bash "${scripts[@]}"
}

# A newcomer's machine: a minimal Debian 12 made by mmdebstrap in a scratch
# directory, with git added and the committed tree cloned into it (work not
# yet committed is not part of it), where both set-up commands of README
# run as root in a chroot.  The packages come from this machine's own apt
# sources.  Everything is unmounted and removed afterwards, on failure too.
fresh() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "build.sh: only root can make and enter a scratch system" >&2
        exit 1
    fi
    local sources=() f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -s "$f" ] && sources+=("$f")
    done
    fresh_root=$(mktemp -d /var/tmp/syskit-fresh.XXXXXX)
    trap fresh_cleanup EXIT
    echo "== making a minimal Debian 12 in $fresh_root"
    mmdebstrap --variant=minbase --include=git,ca-certificates bookworm "$fresh_root" "${sources[@]}" </dev/null
    git clone -q "$top" "$fresh_root/root/syskit"
    cp /etc/resolv.conf "$fresh_root/etc/resolv.conf"
    # Its root a mount point of its own, as a booted system's is: tests make
    # their mounts private from there.
    mount --bind "$fresh_root" "$fresh_root"
    for f in proc sys dev; do
        mount --rbind "/$f" "$fresh_root/$f"
        mount --make-rslave "$fresh_root/$f"
    done
    echo "== ./build.sh and ./build.sh test in the scratch system"
    chroot "$fresh_root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c 'cd /root/syskit && ./build.sh && ./build.sh test'
    echo "== both set-up commands passed on a minimal Debian 12"
}

fresh_cleanup() {
    local f
    for f in dev sys proc; do
        umount -R "$fresh_root/$f" 2>/dev/null || umount -R -l "$fresh_root/$f" 2>/dev/null || true
    done
    umount "$fresh_root" 2>/dev/null || true
    findmnt -R "$fresh_root" >/dev/null || rm -rf --one-file-system "$fresh_root"
}

main() {
    # The argument first: help and mistakes change nothing on the machine.
    case "${1:-}" in
    -h | --help)
        usage
        exit 0
        ;;
    "" | test | deb | check | fresh | buildd) [ $# -le 1 ] || usage_error ;;
    fuzz) [ $# -le 2 ] || usage_error ;;
    *) usage_error ;;
    esac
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
    fresh)
        fresh
        ;;
    buildd)
        tests/buildd_test.sh
        ;;
    fuzz)
        fuzz/run.sh "$top/build/fuzz" "${2:-60}"
        ;;
    esac
}

usage_error() {
    usage >&2
    exit 2
}

main "$@"
