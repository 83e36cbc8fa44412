#!/usr/bin/env bash
# The bash completion of narvo: for each command line, the words it offers
# in a folder holding one file of each kind the commands read.
#   completion_test.sh <completion file>
set -euo pipefail
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir in out empty
touch a.csv B.CSV t.narvo t.colt notes.txt empty/x.txt

fail=0
# check "<words, the last one the word being completed>" "<expected, sorted>"
check() {
  local line=$1 want=$2 got
  got=$(bash --norc --noprofile -c '
    source "$1"
    read -r -a COMP_WORDS <<<"$2"
    case $2 in *" ") COMP_WORDS+=("") ;; esac
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _narvo
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$line")
  got=${got% }
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line': got '$got', expected '$want'" >&2
    fail=1
  fi
}

check "narvo " "--help c d info raw-dec raw-enc selftest test"
check "narvo r" "raw-dec raw-enc"
check "narvo c -" "-e -f -p -v"
check "narvo c -v -" "-e -f -p -v"
check "narvo d -" "-f -v"
check "narvo info -" ""
check "narvo c -p " "0 1 2 3 4 5 6 7 8 9"
check "narvo c -p 3" "3"
check "narvo c -e -p 9 " "B.CSV a.csv empty in out"
check "narvo c " "B.CSV a.csv empty in out"
check "narvo raw-enc " "B.CSV a.csv empty in out"
check "narvo test a.csv " "B.CSV a.csv empty in out"
check "narvo d " "empty in out t.narvo"
check "narvo d -f " "empty in out t.narvo"
check "narvo info " "empty in out t.narvo"
check "narvo raw-dec " "empty in out t.colt"
check "narvo c a.csv " "B.CSV a.csv empty in notes.txt out t.colt t.narvo"
check "narvo c a.csv t.narvo " ""
check "narvo info t.narvo " ""
check "narvo selftest " ""
# Nothing of the kind: any file.
check "narvo d empty/" "empty/x.txt"
check "narvo c empty/" "empty/x.txt"
exit $fail
