#!/bin/sh
# Checks with readelf that each program listed in $1 needs no shared library
# other than libc and the dynamic loader.  Prints one line per program.
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"
list=$1
[ -s "$list" ] || { bad "empty list $list"; finish libc_only; }
while IFS= read -r prog; do
    [ -n "$prog" ] || continue
    if [ ! -f "$prog" ]; then
        bad "$prog is missing"; continue
    fi
    needed=$(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    extra=$(printf '%s\n' "$needed" | grep -Ev '^(libc\.so\.6|ld-linux[-.a-z0-9_]*\.so\.[0-9]+)$' || true)
    if [ -n "$extra" ]; then
        bad "$prog needs: $(printf '%s ' "$needed" | tr '\n' ' ')"
    else
        echo "ok   $prog needs: $(printf '%s ' "$needed" | tr '\n' ' ')"
    fi
done < "$list"
finish libc_only
