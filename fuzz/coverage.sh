#!/usr/bin/env bash
# Measures, with clang's source-based coverage, the lines of each parser
# that its fuzz target's checked-in corpus reaches: the target's coverage
# build (fuzz/run.sh's BUILD_DIR, built here if need be) replays the corpus,
# and llvm-cov counts the lines of the files the target names.  One line
# per file:
#
#   coverage: TARGET: FILE: COVERED/LINES lines (P %)
#
#   fuzz/coverage.sh BUILD_DIR [CORPUS_ROOT]
#
# CORPUS_ROOT, when given, holds a corpus directory per target (run.sh's
# BUILD_DIR/corpus) that is replayed as well.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
extra=${2:-}

cmake -S "$here" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null

out=$dir/coverage
rm -rf "$out"
mkdir -p "$out"
while read -r target corpus _; do
    inputs=("$corpus")
    [ -z "$extra" ] || [ ! -d "$extra/$target" ] || inputs+=("$extra/$target")
    LLVM_PROFILE_FILE=$out/$target.profraw "$dir/bin/${target}_coverage" "${inputs[@]}" 2>/dev/null
    llvm-profdata merge -o "$out/$target.profdata" "$out/$target.profraw"
    read -r _ files < <(grep "^$target " "$dir/parsers.txt")
    for f in $files; do
        # The file's row of the report: lines are its 8th and 9th columns.
        read -r lines missed < <(llvm-cov report "$dir/bin/${target}_coverage" \
            -instr-profile="$out/$target.profdata" "$f" | awk 'NR == 3 { print $8, $9 }')
        covered=$((lines - missed))
        echo "coverage: $target: $(realpath --relative-to="$top" "$f"): $covered/$lines lines ($((covered * 100 / lines)) %)"
    done
done <"$dir/targets.txt"
