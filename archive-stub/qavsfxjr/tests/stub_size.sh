#!/bin/sh
# stub_size.sh STUB LIMIT: STUB carries no symbol table and no debug
# sections, names its separate debug file, and, unless LIMIT is 0, is at
# most LIMIT bytes.
set -eu
# shellcheck source=SCRIPTDIR/../../../tests/lib.sh
. "$(dirname "$0")/../../../tests/lib.sh"
stub=$1
limit=$2
sections=$(readelf -SW "$stub")
if echo "$sections" | grep -Eq '\.symtab|\.debug_'; then
    bad "$stub is not stripped"
fi
if ! echo "$sections" | grep -q '\.gnu_debuglink'; then
    bad "$stub does not name its debug file"
fi
size=$(stat -c %s "$stub")
echo "$stub: $size bytes"
if [ "$limit" -gt 0 ] && [ "$size" -gt "$limit" ]; then
    bad "larger than $limit bytes"
fi
finish stub_size
