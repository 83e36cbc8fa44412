// A growable array of trivially copyable values for the codecs' work tables:
// storage that doubles from a given first capacity (core/memory.h's
// realloc_large) and is released when the array goes out of scope. A growth
// that cannot be had leaves the array as it was and is reported to the
// caller, who answers "out of memory".
#pragma once

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "core/memory.h"

template <typename T>
struct GrowArray {
    static_assert(std::is_trivially_copyable_v<T>);

    T* data = nullptr;
    uint64_t size = 0;
    uint64_t cap = 0;
    uint64_t first_cap;

    explicit GrowArray(uint64_t first) : first_cap(first) {}
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;
    ~GrowArray() { std::free(data); }

    // Makes room for `n` values in all. Returns false, with the array
    // unchanged, when the storage cannot be had.
    [[nodiscard]] bool reserve(uint64_t n) {
        if (n <= cap) return true;
        uint64_t c = cap == 0 ? first_cap : cap;
        while (c < n) {
            if (c > UINT64_MAX / 2) return false;
            c *= 2;
        }
        if (c > SIZE_MAX / sizeof(T)) return false;
        void* p = realloc_large(data, static_cast<size_t>(c) * sizeof(T));
        if (p == nullptr) return false;
        data = static_cast<T*>(p);
        cap = c;
        return true;
    }

    // Appends `v`. Returns false, with the array unchanged, when the storage
    // cannot be had.
    [[nodiscard]] bool push(T v) {
        if (size == cap && !reserve(size + 1)) return false;
        data[size++] = v;
        return true;
    }

    T& operator[](uint64_t i) { return data[i]; }
    const T& operator[](uint64_t i) const { return data[i]; }
};
