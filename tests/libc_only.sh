#!/bin/sh
# Checks with readelf that each program listed in $1 needs no shared library
# other than libc and the dynamic loader.  Prints one line per program.
list=$1
[ -s "$list" ] || { echo "libc_only: empty list $list"; exit 1; }
fail=0
while IFS= read -r prog; do
    [ -n "$prog" ] || continue
    if [ ! -f "$prog" ]; then
        echo "MISSING $prog"; fail=1; continue
    fi
    needed=$(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    extra=$(printf '%s\n' "$needed" | grep -Ev '^(libc\.so\.6|ld-linux[-.a-z0-9_]*\.so\.[0-9]+)$' || true)
    if [ -n "$extra" ]; then
        echo "FAIL $prog needs: $(printf '%s ' "$needed" | tr '\n' ' ')"; fail=1
    else
        echo "ok   $prog needs: $(printf '%s ' "$needed" | tr '\n' ' ')"
    fi
done < "$list"
exit $fail
