#!/bin/sh
# Makes a seed maker's inputs in a scratch directory and replays them
# through each fuzz target given, with the inputs of CORPUS too when -c
# names one (a target's checked-in corpus, beside the inputs made here).
#   replay_seeds.sh [-c CORPUS] SEED_MAKER TARGET_REPLAY...
set -eu
corpus=
if [ "${1:-}" = -c ]; then
    corpus=$2
    shift 2
fi
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$1" "$seeds"
shift
for replay in "$@"; do
    "$replay" "$seeds" ${corpus:+"$corpus"}
done
