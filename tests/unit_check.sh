#!/bin/sh
# Checks loadhub's service unit as installed under a scratch ROOT: it starts
# PROGRAM (its path on the installed system), which is there; it passes
# systemd's checks, which look up the program and the targets the unit names
# in ROOT; and it is sandboxed, with an exposure of 2.0 or less ("OK" in
# systemd's scale).
#   tests/unit_check.sh ROOT UNIT PROGRAM
set -eu
root=$1 unit=$2 program=$3
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

# The program is the first word; the options from the defaults file follow.
exec_start=$(sed -n "s/^ExecStart=\([^ ]*\).*/\1/p" "$unit")
[ "$exec_start" = "$program" ] || bad "$unit starts '$exec_start', not $program"
[ -x "$root$program" ] || bad "$unit starts $program, which is not installed"
mkdir -p "$root/etc/systemd/system"
cp -n /lib/systemd/system/*.target "$root/etc/systemd/system/"
systemd-analyze verify --man=no --root="$root" "$unit" || bad "systemd-analyze verify $unit"
if ! exposure=$(systemd-analyze security --offline=true --threshold=20 "$unit"); then
    bad "$unit is exposed beyond 2.0"
fi
printf '%s\n' "$exposure" | tail -n 1
finish "the unit"
