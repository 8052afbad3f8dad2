#!/usr/bin/env bash
# The tree's format and shell checks: clang-format with the tree's own
# .clang-format (the kernel's own under kernel/) over every C and C++ file
# that git knows, and shellcheck over every shell script and bash
# completion file; each names the file and line it fails on.
#   tests/lint.sh [SOURCE_DIR]      (default: the tree this script is in)
# Exits 77 (skipped) outside a git checkout, such as a package's source
# tree, or where clang-format or shellcheck is missing.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$top"
# A copy of the tree inside another checkout (the package build's) is not one.
[ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ] || skip "$top is not a git checkout"
for tool in clang-format shellcheck; do
    command -v "$tool" >/dev/null || skip "needs $tool"
done

sources=() scripts=() completions=()
mapfile -t sources < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
while read -r f; do
    [ -f "$f" ] && head -n 1 "$f" | grep -Eq '^#!.*[/ ](ba|da)?sh( |$)' && scripts+=("$f")
done < <(git ls-files)
mapfile -t completions < <(git ls-files '*.bash-completion')

step "clang-format: ${#sources[@]} C and C++ files"
clang-format --dry-run -Werror "${sources[@]}" || bad "clang-format"
step "shellcheck: ${#scripts[@]} shell scripts and ${#completions[@]} completion files"
shellcheck -x "${scripts[@]}" || bad "shellcheck"
shellcheck -s bash "${completions[@]}" || bad "shellcheck of the completion files"
finish lint
