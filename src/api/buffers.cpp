// The inputs and results of the C interface's calls, and narvo_free: see
// api/buffers.h.
#include "api/buffers.h"

#include <cstdlib>
#include <cstring>

#include "api/errors.h"

// Checks a call's input and destination before the work, then passes the finished heap block to
// the caller or copies it into the caller's memory. The destination check comes first because it
// empties the result, so a later failure leaves null and 0, or a written length of 0. Blocks
// handed over come from malloc's family, since narvo_free releases them with free.
int api_check_input(const void* data, size_t len, const unsigned char** bytes, narvo_error* err) {
    if (data == nullptr && len != 0) return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    if (len > NARVO_MAX_INPUT) return api_fail(err, NARVO_ERROR_TOO_LARGE, "%s", MSG_TOO_LARGE);
    *bytes = data == nullptr ? API_NO_BYTES : static_cast<const unsigned char*>(data);
    return NARVO_OK;
}

void api_hand_over(unsigned char* data, size_t size, size_t cap, narvo_buffer* out) {
    if (size == 0) {
        std::free(data);
        data = nullptr;
    } else if (cap > size) {
        // A failed realloc leaves the old block valid, so it is handed over unshrunk.
        if (void* smaller = std::realloc(data, size); smaller != nullptr) data = static_cast<unsigned char*>(smaller);
    }
    out->data = data;
    out->size = size;
}

void api_hand_over(ByteBuffer* b, narvo_buffer* out) {
    api_hand_over(b->data, static_cast<size_t>(b->len), static_cast<size_t>(b->cap), out);
    *b = ByteBuffer{};
}

int api_check_destination(const Destination& d, narvo_error* err) {
    if (d.out != nullptr) {
        *d.out = narvo_buffer{nullptr, 0};
        return NARVO_OK;
    }
    // A null dst with cap 0 passes; only an empty result then fits.
    if (d.written == nullptr || (d.dst == nullptr && d.cap != 0))
        return api_fail(err, NARVO_ERROR_ARGUMENT, "%s", MSG_NULL);
    *d.written = 0;
    return NARVO_OK;
}

int api_deliver(unsigned char* image, size_t len, const Destination& d, narvo_error* err) {
    if (d.out != nullptr) {
        // The block's real capacity is not known here; SIZE_MAX makes any non-empty result below
        // it try the shrink.
        api_hand_over(image, len, SIZE_MAX, d.out);
        return api_succeed(err);
    }
    const bool fits = len <= d.cap;
    if (fits && len != 0) std::memcpy(d.dst, image, len);
    // Freed before the size test returns, so a result that does not fit is not leaked.
    std::free(image);
    if (!fits) return api_buffer_too_small(err);
    *d.written = len;
    return api_succeed(err);
}

extern "C" {

void narvo_free(narvo_buffer* buf) {
    if (buf == nullptr) return;
    std::free(buf->data);
    buf->data = nullptr;
    buf->size = 0;
}

} // extern "C"
