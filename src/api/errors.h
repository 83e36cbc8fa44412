// The failures of the C interface: the texts of its own refusals, the
// error record every call fills (narvo_error: a code of narvo.h and the
// message the program prints for the same fault, without "<file>: "), and
// the codes of the codecs' outcomes. Library code: nothing here prints.
#pragma once

#include <cstdint>

#include "narvo.h"

// The interface's own texts (the codecs' are theirs: container/container.h,
// colt1/colt1.h, core/memory.h).
inline constexpr const char* MSG_NULL = "null argument";
inline constexpr const char* MSG_BUFFER = "output buffer too small";
inline constexpr const char* MSG_READ = "cannot read";
inline constexpr const char* MSG_INFO_SIZE = "narvo_info.size too small";
inline constexpr const char* MSG_TOO_LARGE = "bad size";
inline constexpr const char* MSG_AFTER_FINISH = "write after finish";

// Fills `err` (when given) with `code` and the formatted text, cut to what
// fits; returns `code`.
__attribute__((format(printf, 3, 4))) int api_fail(narvo_error* err, int code, const char* fmt, ...);

// Fills `err` (when given) with NARVO_OK and an empty text; returns NARVO_OK.
int api_succeed(narvo_error* err);

// NARVO_ERROR_MEMORY with the codecs' "out of memory".
int api_no_memory(narvo_error* err);

// NARVO_ERROR_BUFFER: the caller's buffer cannot hold the result.
int api_buffer_too_small(narvo_error* err);

// A codec's refusal: "out of memory" is its one failure that is not about
// the bytes; anything else gets `code` and the codec's text (null: none)
// behind `prefix`.
int api_codec_failure(narvo_error* err, int code, const char* prefix, const char* message);

// The code of a failed decompression's outcome (a DECODE_* status of
// container/container.h other than DECODE_OK).
int api_decode_code(int status);
