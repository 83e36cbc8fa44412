// A growable array of trivially copyable values for the codecs' work tables:
// realloc storage that doubles from a given first capacity, ends the process
// with "out of memory" when it cannot grow, and is released when it goes out
// of scope.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "cli/fatal.h"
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

    void reserve(uint64_t n) {
        if (n <= cap) return;
        uint64_t c = cap == 0 ? first_cap : cap;
        while (c < n) c *= 2;
        if (c > SIZE_MAX / sizeof(T)) fail_fatal("out of memory");
        void* p = std::realloc(data, static_cast<size_t>(c) * sizeof(T));
        if (p == nullptr) fail_fatal("out of memory");
        data = static_cast<T*>(p);
        cap = c;
        advise_huge_pages(data, static_cast<size_t>(c) * sizeof(T));
    }

    void push(T v) {
        if (size == cap) reserve(size + 1);
        data[size++] = v;
    }

    T& operator[](uint64_t i) { return data[i]; }
    const T& operator[](uint64_t i) const { return data[i]; }
};
