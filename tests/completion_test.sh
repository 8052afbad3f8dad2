#!/bin/bash
# Sources each bash completion file of the tree and asks it for completions
# as bash would, one case a line: the command line typed so far (the last
# word is the one completed, "" for a new word) and the completions expected,
# sorted and joined by blanks.  The selection tools read entry names from a
# scratch database through the built optella-list.
#   tests/completion_test.sh SOURCE_DIR BIN_DIR
set -u
src=$1
PATH=$2:$PATH
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname "$0")/lib.sh"

for f in "$src"/archive-stub/qavpack/qavpack.bash-completion "$src"/loadhub/loadsend.bash-completion \
    "$src"/loadhub/loadreport.bash-completion "$src"/selection/optella.bash-completion; do
    # shellcheck source=/dev/null
    . "$f" || bad "sourcing $f"
done

mkdir -p "$scratch/db" "$scratch/files/sub"
touch "$scratch/files/notes" "$scratch/files/new.run"
printf '<optella><directories><current>%s</current></directories></optella>\n' "$scratch/db" \
    >"$scratch/optella.xml"
cat >"$scratch/db/database.xml" <<XML
<database>
<entry name="editor" link="$scratch/editor"><candidate path="/bin/sh" priority="50"/></entry>
<entry name="pager" link="$scratch/pager"><candidate path="/bin/sh" priority="50"/></entry>
</database>
XML
printf '127.0.0.1 localhost collector1\n' >"$scratch/hosts"
export HOSTFILE=$scratch/hosts
conf=$scratch/optella.xml

# complete EXPECTED WORD...: runs the completion function bound to the first
# word with the last word as the one being completed.
complete_case() {
    local expected=$1 func got
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    func=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    COMPREPLY=()
    "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" != "$expected" ]; then
        bad "$*: got '$got', expected '$expected'"
    fi
}

cd "$scratch/files" || exit 1
while IFS='|' read -r expected words; do
    [ -n "$words" ] || continue
    expected=$(printf '%s' "$expected" | sed 's/ *$//')
    eval "set -- $words"
    complete_case "$expected" "$@"
done <<CASES
--threads                   | qavpack --th
                            | qavpack -c ""
new.run notes sub           | qavpack -o ""
sub                         | qavpack -x a.run -d ""
--help                      | loadsend --he
                            | loadsend -p ""
collector1                  | loadsend col
csv                         | loadreport -f c
--version                   | loadreport --v
new.run notes sub           | loadreport ""
editor                      | optella-list -c "$conf" ed
editor pager                | optella-setup -c "$conf" -a ""
--manual                    | optella-setup --man
--dry-run                   | optella-update --dr
editor                      | optella-update --config "$conf" e
--remove                    | optella-register --rem
pager                       | optella-register -c "$conf" --remove p
notes                       | optella-register -c "$conf" --add editor no
CASES

finish completion
