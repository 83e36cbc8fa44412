// The error record of the C interface and the texts of its codes
// (narvo_code_text): see api/errors.h.
#include "api/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "colt1/colt1.h"
#include "container/container.h"
#include "core/memory.h"

// Fills the caller's error record and hands the code back, so that a call can report and return in
// one statement. The failure helpers end in api_fail, while api_succeed clears the record, so a
// reused one keeps no old message. The record is optional: with a null err the code is still
// returned. Two switches map decode statuses to interface codes, and codes to fixed texts.
int api_fail(narvo_error* err, int code, const char* fmt, ...) {
    if (err != nullptr) {
        err->code = code;
        va_list ap;
        va_start(ap, fmt);
        // vsnprintf cuts a long message to the array and still terminates it; a negative result
        // means formatting failed, and the message is then emptied.
        if (std::vsnprintf(err->message, sizeof err->message, fmt, ap) < 0) err->message[0] = '\0';
        va_end(ap);
    }
    return code;
}

int api_succeed(narvo_error* err) {
    if (err != nullptr) {
        err->code = NARVO_OK;
        err->message[0] = '\0';
    }
    return NARVO_OK;
}

int api_no_memory(narvo_error* err) { return api_fail(err, NARVO_ERROR_MEMORY, "%s", MSG_NO_MEMORY); }

int api_buffer_too_small(narvo_error* err) { return api_fail(err, NARVO_ERROR_BUFFER, "%s", MSG_BUFFER); }

// Codecs hand back just a text, so running out of memory is recognised by comparing its
// characters, and the caller's `code` and `prefix` are then dropped.
int api_codec_failure(narvo_error* err, int code, const char* prefix, const char* message) {
    if (message != nullptr && std::strcmp(message, MSG_NO_MEMORY) == 0) return api_no_memory(err);
    // A null message becomes an empty string, as "%s" must not be given null.
    return api_fail(err, code, "%s%s", prefix, message != nullptr ? message : "");
}

int api_decode_code(int status) {
    switch (status) {
    case DECODE_BAD_HEADER: return NARVO_ERROR_HEADER;
    case DECODE_XZ_CORRUPT: return NARVO_ERROR_CORRUPT;
    case DECODE_TRANSPOSED_MISMATCH: return NARVO_ERROR_TRANSPOSED;
    case DECODE_COLT1: return NARVO_ERROR_COLT1;
    case DECODE_ORIGINAL_MISMATCH: return NARVO_ERROR_ORIGINAL;
    case DECODE_JOIN: return NARVO_ERROR_CSV;
    // Any status not listed, an out-of-memory one included, comes out as NARVO_ERROR_MEMORY, so a
    // new status needs its own case above.
    default: return NARVO_ERROR_MEMORY;
    }
}

extern "C" {

const char* narvo_code_text(int code) {
    switch (code) {
    case NARVO_OK: return "ok";
    case NARVO_ERROR_MEMORY: return MSG_NO_MEMORY;
    case NARVO_ERROR_ARGUMENT: return "invalid argument";
    case NARVO_ERROR_TOO_LARGE: return MSG_TOO_LARGE;
    case NARVO_ERROR_CSV: return "CSV refused by the COLT1 transpose";
    case NARVO_ERROR_IS_CONTAINER: return MSG_ALREADY_CONTAINER;
    case NARVO_ERROR_COMPRESS: return MSG_XZ_COMPRESS_FAILED;
    case NARVO_ERROR_HEADER: return MSG_NOT_CONTAINER;
    case NARVO_ERROR_CORRUPT: return MSG_XZ_CORRUPT;
    case NARVO_ERROR_TRANSPOSED: return "transposed size mismatch";
    case NARVO_ERROR_COLT1: return "COLT1 decode failed";
    case NARVO_ERROR_ORIGINAL: return "output size mismatch";
    case NARVO_ERROR_ROUNDTRIP: return "round-trip output differs from input";
    case NARVO_ERROR_BUFFER: return MSG_BUFFER;
    case NARVO_ERROR_READ: return MSG_READ;
    case NARVO_ERROR_PROGRAM: return "call out of sequence";
    // Unlisted numbers still get a printable text rather than null.
    default: return "unknown error";
    }
}

} // extern "C"
