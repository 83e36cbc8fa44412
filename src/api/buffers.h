// The bytes a call of the C interface takes and the results it gives: the
// checks of an input, where a result goes (a buffer of the library's that
// the caller releases with narvo_free, or the caller's own), and the hand
// over of heap storage to the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytebuf.h"
#include "narvo.h"

// Where an empty input points, so that the codecs never see a null pointer.
constexpr unsigned char API_NO_BYTES[1] = {0};

// The checks every call makes of its input: a pointer unless it is empty,
// and no more bytes than the program reads from a file (NARVO_MAX_INPUT).
// `*bytes` is where the codecs read. Returns NARVO_OK or the code with
// `err` filled.
int api_check_input(const void* data, size_t len, const unsigned char** bytes, narvo_error* err);

// Hands `size` bytes of heap storage of `cap` bytes to the caller, given
// back to the system beyond `size` where the block can shrink; an empty
// result is released and handed over as null.
void api_hand_over(unsigned char* data, size_t size, size_t cap, narvo_buffer* out);

// The same for a byte buffer, which is left empty.
void api_hand_over(ByteBuffer* b, narvo_buffer* out);

// Where a call's result goes: a buffer of the library's (`out`), or the
// caller's `cap` bytes at `dst` with the length in *written.
struct Destination {
    narvo_buffer* out;
    unsigned char* dst;
    size_t cap;
    size_t* written;
};

// Checks the destination's pointers and empties it (*out or *written).
int api_check_destination(const Destination& d, narvo_error* err);

// Hands `image` (heap, `len` bytes) to the destination: as it is, or copied
// into the caller's buffer when it fits. Releases it unless handed over.
int api_deliver(unsigned char* image, size_t len, const Destination& d, narvo_error* err);
