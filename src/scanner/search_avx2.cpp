// AVX2 kernels: 32-byte compares, four per step in the byte search. Every function here
// carries the avx2 target attribute and is only reached once the CPU has been checked.
#include <immintrin.h>

#include "scanner/byte_search.h"
#include "scanner/search_kernels.h"

// Helpers and kernels must share this target: GCC and clang refuse to inline an AVX2 intrinsic
// into a function compiled without it.
#define TAVRIK_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace tavrik::detail {
namespace {

// p must be 32-byte aligned, or the load faults.
TAVRIK_AVX2 inline __m256i load(const uint8_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
TAVRIK_AVX2 inline __m256i loadu(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// Bit k of the result is set where byte k of x equals the byte broadcast in v.
TAVRIK_AVX2 inline unsigned eq_mask(__m256i x, __m256i v) {
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, v)));
}

// Positions j in [0, 32) with q[j] == a and q[j + gap] == b.
TAVRIK_AVX2 inline unsigned pair_hits(const uint8_t* q, size_t gap, __m256i va, __m256i vb) {
    // Reads 32 bytes at q and 32 more at q + gap; both stretches must be readable.
    return static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(loadu(q), va), _mm256_cmpeq_epi8(loadu(q + gap), vb))));
}

} // namespace

// Returns the index of the first d in p[0..n), or npos. Blocks are tested front to back and
// overlap only bytes already found not to match, so the lowest set bit of the first nonzero mask
// is the answer.
TAVRIK_AVX2 size_t find_byte_avx2(const uint8_t* p, size_t n, uint8_t d) noexcept {
    if (n < 32) {
        if (n < 16) return find_byte_short(p, n, d);
        // Two overlapping 16-byte compares cover 16..31 bytes.
        const __m128i v = _mm_set1_epi8(static_cast<char>(d));
        const __m128i* q = reinterpret_cast<const __m128i*>(p);
        const __m128i* r = reinterpret_cast<const __m128i*>(p + n - 16);
        if (unsigned m =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q), v))))
            return static_cast<size_t>(__builtin_ctz(m));
        // For n = 20 this load covers bytes 4 to 19. Bytes 4 to 15 did not match above, so bit 14
        // here means a first match at 4 + 14 = 18.
        if (unsigned m =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(r), v))))
            return n - 16 + static_cast<size_t>(__builtin_ctz(m));
        return npos;
    }
    const __m256i v = _mm256_set1_epi8(static_cast<char>(d));
    if (unsigned m = eq_mask(loadu(p), v)) return static_cast<size_t>(__builtin_ctz(m));
    // Moves to the first aligned address after p, 1 to 32 bytes on. If p is 10 past a boundary, i
    // is 22 and bytes 22 to 31 are compared again; starting later than 32 would skip bytes.
    size_t i = 32 - (reinterpret_cast<uintptr_t>(p) & 31);
    for (; i + 128 <= n; i += 128) {
        const __m256i a = _mm256_cmpeq_epi8(load(p + i), v);
        const __m256i b = _mm256_cmpeq_epi8(load(p + i + 32), v);
        const __m256i c = _mm256_cmpeq_epi8(load(p + i + 64), v);
        const __m256i e = _mm256_cmpeq_epi8(load(p + i + 96), v);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, e));
        if (!_mm256_testz_si256(any, any)) {
            // The casts to unsigned matter: a match in byte 31 of a makes its mask a negative int,
            // and widening that directly would set all the bits belonging to b.
            const uint64_t lo =
                static_cast<unsigned>(_mm256_movemask_epi8(a)) |
                static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(b))) << 32;
            if (lo != 0) return i + static_cast<size_t>(__builtin_ctzll(lo));
            const uint64_t hi =
                static_cast<unsigned>(_mm256_movemask_epi8(c)) |
                static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(e))) << 32;
            // hi cannot be zero here, since any was nonzero and lo was zero; __builtin_ctzll is
            // undefined for 0.
            return i + 64 + static_cast<size_t>(__builtin_ctzll(hi));
        }
    }
    for (; i + 32 <= n; i += 32)
        if (unsigned m = eq_mask(load(p + i), v)) return i + static_cast<size_t>(__builtin_ctz(m));
    // The last 1 to 31 bytes are covered by the final 32 bytes of the slice, which exist because n
    // >= 32.
    if (i < n) {
        if (unsigned m = eq_mask(loadu(p + n - 32), v))
            return n - 32 + static_cast<size_t>(__builtin_ctz(m));
    }
    return npos;
}

// Returns the first i < count with p[i] == a and p[i + gap] == b, or npos. Reads stay within
// p[0..count + gap), which must be readable.
TAVRIK_AVX2 size_t find_pair_avx2(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                                  uint8_t b) noexcept {
    // Below 32 positions the tail's count - 32 would wrap, so the narrower kernel takes over.
    if (count < 32) return find_pair_sse2(p, count, gap, a, b);
    const __m256i va = _mm256_set1_epi8(static_cast<char>(a));
    const __m256i vb = _mm256_set1_epi8(static_cast<char>(b));
    size_t i = 0;
    // Loads are unaligned because p + i and p + i + gap can both be aligned only when gap is a
    // multiple of 32.
    for (; i + 64 <= count; i += 64) {
        const __m256i x = _mm256_and_si256(_mm256_cmpeq_epi8(loadu(p + i), va),
                                           _mm256_cmpeq_epi8(loadu(p + i + gap), vb));
        const __m256i y = _mm256_and_si256(_mm256_cmpeq_epi8(loadu(p + i + 32), va),
                                           _mm256_cmpeq_epi8(loadu(p + i + 32 + gap), vb));
        const __m256i any = _mm256_or_si256(x, y);
        if (!_mm256_testz_si256(any, any)) {
            // x fills the low half and y the high half, so the lowest set bit is the earliest
            // position of the 64.
            const uint64_t m = static_cast<unsigned>(_mm256_movemask_epi8(x)) |
                               static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(y)))
                                   << 32;
            return i + static_cast<size_t>(__builtin_ctzll(m));
        }
    }
    for (; i + 32 <= count; i += 32)
        if (unsigned m = pair_hits(p + i, gap, va, vb))
            return i + static_cast<size_t>(__builtin_ctz(m));
    // With count 70, i is 64 and this window starts at 38; positions 38 to 63 have already failed,
    // so a hit is still the first.
    if (i < count) {
        if (unsigned m = pair_hits(p + count - 32, gap, va, vb))
            return count - 32 + static_cast<size_t>(__builtin_ctz(m));
    }
    return npos;
}

} // namespace tavrik::detail
