// The portable kernels: eight bytes per step, for CPUs without vector kernels and for slices
// shorter than the narrowest vector.
#include <bit>

#include "scanner/byte_search.h"
#include "scanner/kernels/word_ops.h"
#include "scanner/search_kernels.h"

namespace tavrik::detail {

// Word-at-a-time search. A byte of X = W ^ broadcast(d) is zero exactly where W holds d, and
// (X - 0x01..01) & ~X & 0x80..80 sets the high bit of the lowest zero byte. Bits above the first
// match can be set by the subtraction's borrow, so only the lowest set bit is used.
// Preconditions: p[0..n) readable. Loads are 8-byte aligned and lie wholly inside the slice;
// the unaligned head and the tail (at most 7 bytes each) are compared one byte at a time.
// Long runs take four words per step, which lets the tests of one step overlap.
size_t find_byte_word(const uint8_t* p, size_t n, uint8_t d) noexcept {
    size_t i = 0;
    const size_t misalign = reinterpret_cast<uintptr_t>(p) & 7;
    if (misalign != 0) {
        const size_t head = n < 8 - misalign ? n : 8 - misalign;
        for (; i < head; ++i)
            if (p[i] == d) return i;
    }
    const uint64_t broadcast = d * kOnes;
    // The pre-test ORs (X - 0x01..01) & ~X of four words and masks the high bits once; a
    // nonzero result means some word holds d, and that word's own test gives the index.
    for (; i + 32 <= n; i += 32) {
        const uint64_t a = load64(p + i) ^ broadcast, b = load64(p + i + 8) ^ broadcast;
        const uint64_t c = load64(p + i + 16) ^ broadcast, e = load64(p + i + 24) ^ broadcast;
        const uint64_t any =
            ((a - kOnes) & ~a) | ((b - kOnes) & ~b) | ((c - kOnes) & ~c) | ((e - kOnes) & ~e);
        if ((any & kHighs) != 0) {
            for (size_t k = i;; k += 8) {
                const uint64_t m = zero_bytes(load64(p + k) ^ broadcast);
                if (m != 0) return k + static_cast<size_t>(std::countr_zero(m)) / 8;
            }
        }
    }
    for (; i + 8 <= n; i += 8) {
        const uint64_t m = zero_bytes(load64(p + i) ^ broadcast);
        if (m != 0) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
    }
    for (; i < n; ++i)
        if (p[i] == d) return i;
    return npos;
}

// Fewer than 16 bytes: the first and the last word (overlapping when n < 16) cover the slice.
// A match in the overlap is already seen by the first word, so the lowest bit of the second
// word's test is a true first match.
size_t find_byte_short(const uint8_t* p, size_t n, uint8_t d) noexcept {
    if (n >= 8) {
        const uint64_t broadcast = d * kOnes;
        if (uint64_t m = zero_bytes(load64(p) ^ broadcast))
            return static_cast<size_t>(std::countr_zero(m)) / 8;
        if (uint64_t m = zero_bytes(load64(p + n - 8) ^ broadcast))
            return n - 8 + static_cast<size_t>(std::countr_zero(m)) / 8;
        return npos;
    }
    if (n >= 4) {
        constexpr uint32_t ones = 0x01010101u, highs = 0x80808080u;
        const uint32_t broadcast = d * ones;
        uint32_t x = load32(p) ^ broadcast;
        if (uint32_t m = (x - ones) & ~x & highs)
            return static_cast<size_t>(std::countr_zero(m)) / 8;
        x = load32(p + n - 4) ^ broadcast;
        if (uint32_t m = (x - ones) & ~x & highs)
            return n - 4 + static_cast<size_t>(std::countr_zero(m)) / 8;
        return npos;
    }
    for (size_t i = 0; i < n; ++i)
        if (p[i] == d) return i;
    return npos;
}

// Candidates for a from the word search, each checked against b.
size_t find_pair_word(const uint8_t* p, size_t count, size_t gap, uint8_t a, uint8_t b) noexcept {
    for (size_t i = 0; i < count;) {
        const size_t j = find_byte_word(p + i, count - i, a);
        if (j == npos) return npos;
        if (p[i + j + gap] == b) return i + j;
        i += j + 1;
    }
    return npos;
}

constinit const SearchFns kSearchWord{find_byte_word, find_pair_word};

} // namespace tavrik::detail
