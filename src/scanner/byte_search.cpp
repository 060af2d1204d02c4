#include "scanner/byte_search.h"

#include <bit>
#include <cstring>

namespace tavrik {
namespace detail {

// Word-at-a-time search. A byte of X = W ^ broadcast(d) is zero exactly where W holds d, and
// (X - 0x01..01) & ~X & 0x80..80 sets the high bit of the lowest zero byte. Bits above the first
// match can be set by the subtraction's borrow, so only the lowest set bit is used.
// Preconditions: p[0..n) readable. Loads are 8-byte aligned and lie wholly inside the slice;
// the unaligned head and the tail (at most 7 bytes each) are compared one byte at a time.
size_t find_byte_word(const uint8_t* p, size_t n, uint8_t d) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    size_t i = 0;
    const size_t misalign = reinterpret_cast<uintptr_t>(p) & 7;
    if (misalign != 0) {
        const size_t head = n < 8 - misalign ? n : 8 - misalign;
        for (; i < head; ++i)
            if (p[i] == d) return i;
    }
    const uint64_t broadcast = d * kOnes;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t x = w ^ broadcast;
        const uint64_t m = (x - kOnes) & ~x & kHighs;
        if (m != 0) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
    }
    for (; i < n; ++i)
        if (p[i] == d) return i;
    return npos;
}

} // namespace detail

size_t find_byte_in_slice(Bytes slice, uint8_t d) noexcept {
    return detail::find_byte_word(slice.data(), slice.size(), d);
}

size_t find_pattern_in_slice(Bytes haystack, Bytes pattern) noexcept {
    const size_t len = haystack.size();
    const size_t m = pattern.size();
    // m - 1 wraps for the empty pattern, so one test rejects it and a too-long pattern.
    if (m - 1 >= len) return npos;
    if (m == 1) return find_byte_in_slice(haystack, pattern[0]);
    const size_t last = len - m;
    const uint8_t* h = haystack.data();
    size_t p = 0;
    for (;;) {
        const size_t off = find_byte_in_slice(haystack.subspan(p), pattern[0]);
        if (off == npos) return npos;
        const size_t c = p + off;
        if (c > last) return npos;
        if (std::memcmp(h + c, pattern.data(), m) == 0) return c;
        if (c == last) return npos;
        p = c + 1;
    }
}

} // namespace tavrik
