#!/usr/bin/env bash
# Sets this machine up for the tree (Debian packages, i386 programs) and
# runs what the command names: `steps` below is the table of what each
# runs.  The builds are CMakePresets.json's presets (`cmake --workflow
# --preset NAME` runs one without this script), the checks are scripts
# under tests/ and fuzz/.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

usage() {
    cat <<'EOF_USAGE'
usage: ./build.sh [test | deb | repro | check | fresh | buildd | fuzz [SECONDS] | -h | --help]

  ./build.sh                 install missing Debian packages, build, show a demonstration
  ./build.sh test            the same set-up, then three builds with all their tests (the
                             native one's include the format and shell checks and README's
                             demonstration): native, 32-bit x86 (C-library-only
                             deliverables), and AddressSanitizer + UndefinedBehaviorSanitizer;
                             then the Debian packages, and repro
  ./build.sh deb             build the Debian packages into build/deb and check them
                             (lintian on the source and binary packages, the unit, an
                             install on a throwaway copy of this machine); part of test
  ./build.sh repro           the Debian packages built twice, in build paths of different
                             lengths and with another umask, time zone, locale, host
                             name, time and job count, and every .deb compared (about a
                             minute); part of test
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

# steps COMMAND: what the command runs after the set-up, in order; fails
# for a command there is not.
steps() {
    case $1 in
    "") echo build_native demo ;;
    test) echo enable_i386 workflow:native workflow:m32 workflow:sanitize debs repro ;;
    deb) echo debs ;;
    repro) echo repro ;;
    check) echo lint ;;
    fresh) echo fresh ;;
    buildd) echo buildd ;;
    fuzz) echo fuzz ;;
    *) return 1 ;;
    esac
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

# The 32-bit tests run i386 programs.  Kernels built or booted without
# 32-bit support refuse them ("Exec format error"); there, i386 ELF files are
# handed to qemu's user-mode emulator through binfmt_misc (flag P keeps the
# argv[0] that the caller gave, F opens the emulator once, at registration).
enable_i386() {
    local probe
    probe=$(mktemp)
    printf 'int main(void){return 0;}\n' | gcc -m32 -x c -o "$probe" -
    "$probe" 2>/dev/null && { rm "$probe"; return; }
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
    rm "$probe"
}

build_native() {
    echo "== building build"
    cmake --preset native >/dev/null
    cmake --build --preset native
}

# workflow:PRESET: configures, builds and tests one of the three builds.
workflow() {
    echo "== building and testing the $1 preset"
    cmake --workflow --preset "$1"
}

demo() {
    echo
    echo "== what is built, in action (README's \"At work\")"
    tests/readme_demo.sh README.md build
    echo "== the demonstration went as shown"
}

debs() { tests/packages.sh "$top/build/deb"; }
repro() { tests/reproducible.sh "$top/build/repro"; }
lint() { tests/lint.sh "$top"; }
fresh() { tests/fresh_system.sh "$top"; }
buildd() { tests/buildd_test.sh; }
fuzz() { fuzz/run.sh "$top/build/fuzz" "${1:-60}"; }

# The command is read first: help and mistakes change nothing on the machine.
main() {
    local todo step
    case ${1:-} in -h | --help) usage && exit 0 ;; esac
    if ! todo=$(steps "${1:-}") || [ $# -gt 2 ] || { [ $# -eq 2 ] && [ "$1" != fuzz ]; }; then
        usage >&2
        exit 2
    fi
    shift || true
    install_missing
    for step in $todo; do
        case $step in
        workflow:*) workflow "${step#workflow:}" ;;
        *) "$step" "$@" ;;
        esac
    done
}

main "$@"
