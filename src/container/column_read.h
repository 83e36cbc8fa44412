// A projected read: some columns of a container's table, decoding only the
// .xz blocks that hold their sections of the COLT1 text. The threaded
// encoder ends blocks at section starts where it can (xz_block_cuts), so a
// column of a large table lies in blocks of its own, and the .xz index says
// where each block lies in the stream and in the text. Part of the
// container stage: nothing here prints, touches files or reads the
// environment.
//
// What a projected read verifies: the container header, the stream's
// header, footer and index, the check of every block it decodes whole (each
// block holding a byte of the columns asked for, and a block in which a
// later section starts), that the sections' length lines lead exactly to
// the text's end and that each column asked for holds a value for every
// row. What it does not verify: the checks of the blocks it does not decode
// whole (of those it decodes the first bytes only, to read the length line
// of a section that starts there), the values of the other columns, and the
// original size in the header against the rebuilt table. A full decode
// (container_decode) verifies all of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytebuf.h"

// Outcomes of container_read_columns.
enum ColumnReadStatus {
    COLUMNS_OK = 0,
    COLUMNS_WHOLE = 1,     // no projected read here: the caller decodes the whole table (see there)
    COLUMNS_NO_MEMORY = 2, // the text's room or the output could not be had
};

// Reads the columns `cols` (`ncols` indices from 0, ascending and distinct)
// of the table in the container `data` (a header and one .xz stream filling
// exactly `len` bytes), a table of `table_cols` columns, and appends to `csv` (passed empty) a CSV of those
// columns alone: for every row of the table, its values in those columns,
// byte for byte as the table holds them (quotes included), joined by ','
// and ended by LF whatever the table's line ends. With one column, a value
// that is empty or only blanks and tabs is written inside double quotes, so
// that a parser that skips blank lines still sees its row. The blocks are
// decoded on up to `threads` threads (each writes the text of the blocks it
// takes, and nothing else); the output is the same for every count.
//
// Returns COLUMNS_WHOLE, with `csv` empty, wherever the projection would
// not be exact or gains nothing: a header or stream that is not intact, a
// stream of one block, a table of fewer than two columns, no rows, or
// rows that differ in length, a CR in a value of a column asked for (which
// a parser may take for a row's end), a table of other than `table_cols` columns,
// an index in `cols` that is not ascending or out of range, a block
// decoded that is damaged, sections that do not add up. The caller then
// decodes the table whole, which gives the outcome and its message.
int container_read_columns(const unsigned char* data, uint64_t len, uint64_t table_cols, const uint32_t* cols,
                           size_t ncols, int threads, ByteBuffer* csv);
