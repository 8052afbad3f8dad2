#!/bin/sh
# Makes the seed maker's archives in a scratch directory and replays them
# through each fuzz target given.
#   replay_seeds.sh SEED_MAKER TARGET_REPLAY...
set -eu
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$1" "$seeds"
shift
for replay in "$@"; do
    "$replay" "$seeds"
done
