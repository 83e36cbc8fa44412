// A projected read: some columns of a container's table as a CSV of their
// own, from the COLT1 text alone. Its blocks are decoded on several threads
// (the threaded encoder writes a stream of many blocks, and the .xz index
// says where each lies), and what is spared against a whole decode is the
// rebuild of every row and, for the caller, the parse of the other columns.
// Part of the container stage: nothing here prints, touches files or reads
// the environment.
//
// A CSV parser that reads the projected CSV gives the values it gives for
// those columns of the table that the whole decode rebuilds only when every
// value of every column is a field as the CSV split cuts one: the decoder
// joins values without looking at them, so a crafted text whose value opens
// a quote and whose next value closes it rebuilds to one quoted field that
// swallows a comma, and a lone CR in any value ends a row for most parsers.
// So the read checks every value (column_value_is_field), and verifies
// what a whole decode verifies: the container header, the stream's
// header, footer and index, the check of every block, the sections' length
// lines leading exactly to the text's end, a value for every row in every
// column, and the original size in the header against the table the
// values rebuild to.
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
// stream of one block, a damaged block, a table of fewer than two columns,
// no rows, or rows that differ in length, a value anywhere in the table
// that is not a field of the split (column_value_is_field), a table of
// other than `table_cols` columns, an index in `cols` that is not ascending
// or out of range, sections that do not add up, an original size that
// differs from the table's. The caller then decodes the table whole, which
// gives the outcome and its message.
int container_read_columns(const unsigned char* data, uint64_t len, uint64_t table_cols, const uint32_t* cols,
                           size_t ncols, int threads, ByteBuffer* csv);

// Whether the `n` bytes at `s` (a value of a COLT1 column, which holds no
// LF) are a field as the CSV split cuts one, wherever it stands in a row
// of the rebuilt table: it holds no CR (which a parser may take for a
// row's end), and no comma outside its quoted section, which it has only
// when it begins with a quote and which must then close within it (at a
// quote that no second quote follows, or at its last byte). The one field
// of the split that is not such a value is a quote that the table's end
// leaves open, which a projected read leaves to the whole decode.
bool column_value_is_field(const unsigned char* s, uint64_t n);
