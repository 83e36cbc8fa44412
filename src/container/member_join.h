// How the members of a file join into one table. Each member holds a piece
// of the table, and the pieces join into one table only when
//   - every piece but the last ends after a line end (else its last row and
//     the next piece's first row would be read as one row by a reader that
//     joins the pieces, and as two by one that reads each piece alone), and
//   - the rows of every piece end the same way, CR LF or LF, as the rows of
//     one table must (the encoder refuses a table whose rows end both ways).
// narvo writes only files that keep this rule (c and the streams cut after a
// line end and refuse a table whose rows end both ways; an append checks the
// whole result before it is published), and its readers refuse a file that
// breaks it, at the member where it breaks. A member whose piece is empty,
// or holds one row without its line end (the last), says nothing about the
// ending. Nothing here prints or touches files.
#pragma once

#include <cstdint>

#include "container/members.h"
#include "container/xz_index.h"

// What a member's COLT1 header line says of its rows.
struct MemberHead {
    uint64_t rows;
    int crlf;          // 1: the rows end with CR LF
    int final_newline; // 1: the last row ends with its line end
};

enum MemberJoinStatus {
    MEMBER_JOIN_OK = 0,
    MEMBER_JOIN_MIXED = 1,    // rows ending CR LF in one member and LF in another
    MEMBER_JOIN_UNENDED = 2,  // a member before another one ends inside a row
    MEMBER_JOIN_CORRUPT = 3,  // the start of a member's stream cannot be decoded to its header line
    MEMBER_JOIN_NO_MEMORY = 4,
    MEMBER_JOIN_READ = 5,     // the reader failed
    MEMBER_JOIN_HEADER = 6,   // not a file of members, and its start is not a container's header
};

// The state of the rule over the members seen so far, in file order. Start
// from MemberJoin{} (nothing seen).
struct MemberJoin {
    int ending = -1;       // 1 CR LF, 0 LF, -1 no ended row yet
    bool unended = false;  // the last member seen ends inside a row
    uint64_t seen = 0;     // members seen
};

// The head of a COLT1 text `colt` of `len` bytes (its header line, as
// colt1_read_header reads it); false when the decoder would refuse the line.
bool member_head_of(const unsigned char* colt, uint64_t len, MemberHead* out);

// Reads the head of the member `m` of the source `read` by decoding only
// the start of its stream (a few hundred bytes of text, within `memlimit`).
// Returns MEMBER_JOIN_OK, _CORRUPT, _NO_MEMORY or _READ.
int member_head_at(const XzReadAt& read, const MemberSpan& m, uint64_t memlimit, MemberHead* out);

// Takes the next member, whose head is `head`: MEMBER_JOIN_OK, or
// MEMBER_JOIN_MIXED / MEMBER_JOIN_UNENDED when it breaks the rule with the
// members before it (*j is then unchanged).
int member_join_next(MemberJoin* j, const MemberHead& head);

// The rule over the members `spans` (`n`, file order) of the source, each
// head read with member_head_at. With `more`, the file is to be followed by
// other members (an append): its last member must end after a line end
// too. *ending gets the file's ending (1, 0, -1) when not null.
int member_join_file(const XzReadAt& read, const MemberSpan* spans, uint64_t n, uint64_t memlimit, bool more,
                     int* ending);

// The whole file of `len` bytes of the source: its members found from its
// end (members.h; a file whose walk fails gives what d says of it as one
// container: MEMBER_JOIN_HEADER or MEMBER_JOIN_CORRUPT), then the rule
// over them, as member_join_file. An empty file, with `more`, is a file of
// no member that more may follow (MEMBER_JOIN_OK, *ending -1).
int member_join_whole(const XzReadAt& read, uint64_t len, uint64_t memlimit, bool more, int* ending);

// The message of a status other than MEMBER_JOIN_OK, as a reader reports it
// after "<path>: ".
const char* member_join_text(int status);
