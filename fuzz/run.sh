#!/usr/bin/env bash
# Builds every libFuzzer target of the tree with clang into BUILD_DIR and
# runs them one after the other, on one core each, sharing SECONDS between
# them, each on its checked-in corpus (with its seed maker's inputs where
# it has one) and a corpus of its own in BUILD_DIR that grows from run to
# run.  A finding does not stop the run: libFuzzer's fork mode goes
# on after it, and saves each input that crashed, timed out or ran out of
# memory in BUILD_DIR/findings.  Ends with one line per target,
#
#   fuzz: TARGET: N runs, C crashes, T timeouts, O out-of-memory
#
# and status 1 when any target found anything.
#
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
seconds=${2:-60}

cmake -S "$here" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

# TARGET SEEDS OPTIONS..., one a line.
targets=$(cat "$dir/targets.txt")

# The archive stub's targets also start from archives that qavpack makes of
# this folder, when the main build has made qavpack.
packer=$top/build/bin/qavpack
while read -r target seeds _; do
    case $target in qavsfxjr_*) [ -x "$packer" ] || continue ;; *) continue ;; esac
    (cd "$here" && "$packer" -0 -o "$seeds/qavpack-stored.qav" run.sh replay.cpp &&
        "$packer" -9 -c '))-o}' -o "$seeds/qavpack-9.qav" run.sh replay.cpp CMakeLists.txt) ||
        echo "fuzz: qavpack seeds not made" >&2
done <<<"$targets"
count=$(grep -c . <<<"$targets")
share=$((seconds / count))
[ "$share" -ge 1 ] || share=1

# Runs in a scratch directory, where libFuzzer's job files and the
# extracting target's files stay.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$dir/findings"
summary=()
new_findings() {
    find "$dir/findings" -name "$1*" -newer "$scratch/start" | wc -l
}
found=0
while read -r target seeds options; do
    corpus=$dir/corpus/$target
    log=$dir/logs/$target.log
    mkdir -p "$corpus" "$dir/logs"
    echo "== fuzzing $target for $share s"
    touch "$scratch/start"
    # shellcheck disable=SC2086 # the options are words
    (cd "$scratch" && TMPDIR=$scratch "$dir/bin/$target" $options -timeout=10 -fork=1 \
        -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$share" \
        -artifact_prefix="$dir/findings/$target-" "$corpus" "$seeds") >"$log" 2>&1 || true
    # Fork mode's progress lines: "#RUNS: cov: ... time: ...".
    last=$(grep -E '^#[0-9]+: .*oom/timeout/crash:' "$log" | tail -n 1 || true)
    if [ -z "$last" ]; then
        echo "fuzz: $target did not run; see $log" >&2
        summary+=("fuzz: $target: 0 runs, 0 crashes, 0 timeouts, 0 out-of-memory (did not run)")
        found=1
        continue
    fi
    runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
    # The findings are the inputs saved during this run (a leak counts as a
    # crash): the progress line is printed before the last job's finding is
    # counted.
    crashes=$(($(new_findings "$target-crash-") + $(new_findings "$target-leak-")))
    timeouts=$(new_findings "$target-timeout-")
    oom=$(new_findings "$target-oom-")
    echo "   $((runs / share)) runs a second"
    summary+=("fuzz: $target: $runs runs, $crashes crashes, $timeouts timeouts, $oom out-of-memory")
    [ $((crashes + timeouts + oom)) -eq 0 ] || found=1
done <<<"$targets"
if [ "$found" -ne 0 ]; then
    echo "fuzz: findings saved in $dir/findings, logs in $dir/logs" >&2
fi
printf '%s\n' "${summary[@]}"
exit "$found"
