#!/bin/sh
# stub_size.sh STUB LIMIT: STUB carries no symbol table and no debug
# sections, names its separate debug file, and, unless LIMIT is 0, is at
# most LIMIT bytes.
set -eu
stub=$1
limit=$2
sections=$(readelf -SW "$stub")
if echo "$sections" | grep -Eq '\.symtab|\.debug_'; then
    echo "FAIL $stub is not stripped"
    exit 1
fi
if ! echo "$sections" | grep -q '\.gnu_debuglink'; then
    echo "FAIL $stub does not name its debug file"
    exit 1
fi
size=$(stat -c %s "$stub")
echo "$stub: $size bytes"
if [ "$limit" -gt 0 ] && [ "$size" -gt "$limit" ]; then
    echo "FAIL larger than $limit bytes"
    exit 1
fi
