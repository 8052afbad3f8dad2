#!/bin/sh
# The whole program of pam_credpair_conv(3)'s EXAMPLES, taken from the page
# as it is written, compiled as C against the built library and run through
# a real PAM stack: pam_start reads the service file from /etc/pam.d, so the
# runs see a tmpfs there in a private mount namespace (as root, or as a
# plain user where user namespaces are allowed; else the test skips).
#   man_example.sh PAGE INCLUDE_DIR LIBRARY_DIR TEST_MODULE
set -eu
page=$1 include=$2 libdir=$3 module=$4
if [ "${CREDPAIR_IN_NAMESPACE:-}" != 1 ]; then
    for how in "--mount" "--user --map-root-user --mount"; do
        [ "$how" = --mount ] && [ "$(id -u)" -ne 0 ] && continue
        # shellcheck disable=SC2086 # the options are words
        if unshare $how --propagation private true 2>/dev/null; then
            # shellcheck disable=SC2086
            exec env CREDPAIR_IN_NAMESPACE=1 unshare $how --propagation private "$0" "$@"
        fi
    done
    echo "skipped: needs root or user namespaces, for a private /etc/pam.d"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! mount -t tmpfs tmpfs /etc/pam.d 2>/dev/null; then
    echo "skipped: no tmpfs could be mounted on /etc/pam.d here"
    exit 77
fi

# The source as the page shows it: the block under "Program source", with
# the page's escapes for backslash, quote and minus undone.
awk '/^\.SS Program source/ { on = 1; next }
     on && /^\.EX/ { next }
     on && /^\.EE/ { exit }
     on { print }' "$page" | sed -e "s/\\\\(aq/'/g" -e 's/\\-/-/g' -e 's/\\e/\\/g' >"$scratch/credcheck.c"
grep -q '^int main(' "$scratch/credcheck.c" || { echo "no program under \"Program source\" in $page"; exit 1; }
cc -std=c11 -D_DEFAULT_SOURCE -Wall -Wextra -Werror -I"$include" -o "$scratch/credcheck" \
    "$scratch/credcheck.c" -L"$libdir" -lpam_credpair -lpam

echo "auth required $module user=alice password=s3cret flag=3" >/etc/pam.d/credcheck
status=0
# PASSWORD USER STATUS: what the program is given and the status it must end with.
while read -r password user want; do
    rc=0
    echo "$password" | LD_LIBRARY_PATH=$libdir "$scratch/credcheck" credcheck "$user" || rc=$?
    if [ "$rc" -eq "$want" ]; then
        echo "ok   $user $password: status $rc"
    else
        echo "FAIL $user $password: status $rc, not $want"
        status=1
    fi
done <<'CASES'
s3cret alice 0
s3cre alice 1
s3cret bob 1
CASES
LD_LIBRARY_PATH=$libdir "$scratch/credcheck" credcheck </dev/null >/dev/null 2>&1 && status=1
exit $status
