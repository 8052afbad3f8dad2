# shellcheck shell=bash
# Sourced by the benchmarks: their one timer, and the machine's load beside
# the figures.
# best_time CMD...: runs CMD $RUNS times (default 3), prints the shortest
# wall-clock time in seconds.  Standard output goes to $best_out (default
# /dev/null), standard error is dropped.
best_time() {
    local best='' start t i
    for ((i = 0; i < ${RUNS:-3}; i++)); do
        start=$EPOCHREALTIME
        "$@" >"${best_out:-/dev/null}" 2>/dev/null
        t=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
        if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$t
        fi
    done
    echo "$best"
}

# machine_load WHEN: the load averages and the processors this run may use
# (taskset limits them), so that figures from a busy machine say so.
machine_load() {
    read -r one five fifteen _ </proc/loadavg
    echo "machine load $1: $one $five $fifteen (1, 5, 15 min); $(nproc) of $(nproc --all) processors for this run"
}
