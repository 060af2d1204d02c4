// SSE2 kernels: 16-byte compares. SSE2 is part of the x86-64 baseline, so no target attribute
// is needed. Loads are unaligned only at the two ends, where they overlap bytes already
// examined instead of reading past the slice.
#include <emmintrin.h>

#include <cstring>

#include "scanner/byte_search.h"
#include "scanner/search_kernels.h"

namespace tavrik::detail {
namespace {

inline unsigned eq_mask(__m128i x, __m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, v)));
}

inline __m128i load(const uint8_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i loadu(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Positions j in [0, 16) with q[j] == a and q[j + gap] == b.
inline unsigned pair_hits(const uint8_t* q, size_t gap, __m128i va, __m128i vb) {
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(loadu(q), va), _mm_cmpeq_epi8(loadu(q + gap), vb))));
}

} // namespace

size_t find_byte_sse2(const uint8_t* p, size_t n, uint8_t d) noexcept {
    if (n < 16) return find_byte_short(p, n, d);
    const __m128i v = _mm_set1_epi8(static_cast<char>(d));
    if (unsigned m = eq_mask(loadu(p), v)) return static_cast<size_t>(__builtin_ctz(m));
    // From the first 16-byte-aligned address after p; bytes before it were just examined.
    size_t i = 16 - (reinterpret_cast<uintptr_t>(p) & 15);
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_cmpeq_epi8(load(p + i), v);
        const __m128i b = _mm_cmpeq_epi8(load(p + i + 16), v);
        const __m128i c = _mm_cmpeq_epi8(load(p + i + 32), v);
        const __m128i e = _mm_cmpeq_epi8(load(p + i + 48), v);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, e))) != 0) {
            const uint64_t lo = static_cast<unsigned>(_mm_movemask_epi8(a)) |
                                static_cast<unsigned>(_mm_movemask_epi8(b)) << 16;
            const uint64_t hi = static_cast<unsigned>(_mm_movemask_epi8(c)) |
                                static_cast<unsigned>(_mm_movemask_epi8(e)) << 16;
            return i + static_cast<size_t>(__builtin_ctzll(lo | hi << 32));
        }
    }
    for (; i + 16 <= n; i += 16)
        if (unsigned m = eq_mask(load(p + i), v)) return i + static_cast<size_t>(__builtin_ctz(m));
    if (i < n) {
        // The last 16 bytes; the ones before i hold no match, so the lowest hit is at or after i.
        if (unsigned m = eq_mask(loadu(p + n - 16), v))
            return n - 16 + static_cast<size_t>(__builtin_ctz(m));
    }
    return npos;
}

size_t find_pair_sse2(const uint8_t* p, size_t count, size_t gap, uint8_t a, uint8_t b) noexcept {
    if (count < 16) return find_pair_word(p, count, gap, a, b);
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    size_t i = 0;
    for (; i + 16 <= count; i += 16)
        if (unsigned m = pair_hits(p + i, gap, va, vb))
            return i + static_cast<size_t>(__builtin_ctz(m));
    if (i < count) {
        if (unsigned m = pair_hits(p + count - 16, gap, va, vb))
            return count - 16 + static_cast<size_t>(__builtin_ctz(m));
    }
    return npos;
}

} // namespace tavrik::detail
