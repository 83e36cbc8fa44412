#!/usr/bin/env bash
# bench/stream6g (a C program on libnarvo.a's streams, in pieces of a fixed
# size) against the program: its file of members is `narvo c`'s byte for
# byte at the same member size and threads, from a path and from a pipe, its
# table is the input, and a truncated file fails with the program's message
# and leaves no output. The calls themselves in pieces of 1 byte and odd
# sizes are tested in tests/lib/narvo_api_test.cpp.
#   run_stream_test.sh <narvo> <stream6g> <gencsv>
set -euo pipefail
narvo=$1
stream=$2
gencsv=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

table=$work/t.csv
"$gencsv" 2000000 29 > "$table"
printf 'last,row,without,end' >> "$table"

# member size (0: NARVO_MEMBER_SIZE unset, one member), threads, piece:
# members of a few hundred kB and one member; one thread and several; pieces
# smaller and larger than a member.
while read -r member threads piece; do
  case="member $member, threads $threads, pieces of $piece"
  if [ "$member" = 0 ]; then
    NARVO_THREADS=$threads "$narvo" c -f "$table" "$work/ref.narvo" || fail "$case: narvo c"
  else
    NARVO_MEMBER_SIZE=$member NARVO_THREADS=$threads "$narvo" c -f "$table" "$work/ref.narvo" || fail "$case: narvo c"
    "$narvo" info "$work/ref.narvo" | grep -q ' members, ' || fail "$case: narvo c made one member"
  fi
  "$stream" c "$piece" "$member" "$threads" "$table" "$work/s.narvo" || fail "$case: stream6g c"
  cmp "$work/ref.narvo" "$work/s.narvo" || fail "$case: stream6g c differs from narvo c"
  "$stream" c "$piece" "$member" "$threads" - - < "$table" > "$work/p.narvo" || fail "$case: stream6g c of a pipe"
  cmp "$work/ref.narvo" "$work/p.narvo" || fail "$case: stream6g c of a pipe differs from narvo c"
  "$stream" d "$piece" "$threads" "$work/s.narvo" "$work/back.csv" || fail "$case: stream6g d"
  cmp "$table" "$work/back.csv" || fail "$case: stream6g d did not give the table back"
  cat "$work/s.narvo" | "$stream" d "$piece" "$threads" - - | cmp - "$table" || fail "$case: stream6g d of a pipe"
done <<'CASES'
300000 0 65521
300000 1 4096
1000000 2 3000000
0 1 1048576
CASES

# A file cut inside its second member fails with the program's message, and
# its named output is removed.
NARVO_MEMBER_SIZE=300000 "$narvo" c -f "$table" "$work/ref.narvo"
head -c 100000 "$work/ref.narvo" > "$work/cut.narvo"
if "$stream" d 4096 0 "$work/cut.narvo" "$work/cut.csv" 2> "$work/err"; then fail "a cut file was accepted"; fi
grep -qx 'stream6g: xz stream corrupt or truncated' "$work/err" || fail "message for a cut file: $(cat "$work/err")"
[ ! -e "$work/cut.csv" ] || fail "a cut file left an output"
if "$narvo" d "$work/cut.narvo" "$work/cut.csv" 2> "$work/err"; then fail "narvo d accepted the cut file"; fi
grep -qx "narvo: $work/cut.narvo: xz stream corrupt or truncated" "$work/err" ||
  fail "narvo d gives another message for the cut file: $(cat "$work/err")"
echo "stream6g: all cases passed"
