#!/usr/bin/env bash
# Builds the stub's fuzz targets with clang into BUILD_DIR and runs them for
# SECONDS in all on a seed corpus: archives from the seed maker, and from
# qavpack when the main build has made it.
#
#   archive-stub/fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
dir=$1
seconds=${2:-60}

cmake -S "$here" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

seeds=$dir/seeds
mkdir -p "$seeds" "$dir/corpus"
"$dir/qavsfxjr_seeds" "$seeds"
packer=$top/build/bin/qavpack
if [ -x "$packer" ]; then
    (cd "$here/.." && "$packer" -0 -o "$seeds/qavpack-stored.qav" qavsfxjr/qavsfxjr.h fuzz &&
        "$packer" -9 -c '))-o}' -o "$seeds/qavpack-9.qav" qavsfxjr/qavsfxjr.h qavsfxjr/qavsfxjr_decoder.cpp fuzz) ||
        echo "fuzz: qavpack seeds not made" >&2
fi

# Runs in a scratch directory so that crash files and extraction stay there.
# Four fifths of the time go to the in-memory target on every core, for
# volume; the rest to the target that extracts into real files. Both grow
# the same corpus.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
memory_seconds=$((seconds * 4 / 5))
files_seconds=$((seconds - memory_seconds))
common=(-max_len=65536 -timeout=10 -artifact_prefix="$dir/")
TMPDIR=$scratch "$dir/qavsfxjr_memory_fuzz" -max_total_time="$memory_seconds" \
    -fork="$(nproc)" "${common[@]}" "$dir/corpus" "$seeds"
TMPDIR=$scratch "$dir/qavsfxjr_fuzz" -max_total_time="$files_seconds" "${common[@]}" \
    "$dir/corpus" "$seeds"
