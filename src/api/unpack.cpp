// The Python module's entry into a decompression stopped before its
// rebuild: see api/unpack.h.
#include "api/unpack.h"

#include "api/buffers.h"
#include "api/context.h"
#include "api/decompress.h"

int api_unpack_table(narvo_dctx* ctx, const void* container, size_t len, UnpackedTable* out, narvo_error* err) {
    const narvo_dctx c = ctx != nullptr ? *ctx : narvo_dctx{};
    const unsigned char* data = nullptr;
    if (const int rc = api_check_input(container, len, &data, err); rc != NARVO_OK) return rc;
    return api_unpack_checked(c, data, len, false, &out->colt, &out->plan, &out->rebuild_threads, err);
}
