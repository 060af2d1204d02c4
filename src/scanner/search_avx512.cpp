// AVX-512BW kernels: 64-byte compares into mask registers. The head of a short slice and the
// tail of a long one use masked loads, which neither read nor fault on the masked-off bytes,
// so a slice of any length is covered without a byte-at-a-time loop. Every function here
// carries the avx512bw target attribute and is only reached once the CPU has been checked.
#include <immintrin.h>

#include "scanner/byte_search.h"
#include "scanner/search_kernels.h"

#define TAVRIK_AVX512 __attribute__((target("avx512f,avx512bw,bmi,bmi2,popcnt")))

namespace tavrik::detail {
namespace {

// Lanes [0, n) of a 64-byte block, n <= 64.
TAVRIK_AVX512 inline __mmask64 first_lanes(size_t n) {
    return _bzhi_u64(~0ULL, static_cast<unsigned>(n)); // an index of 64 keeps all bits
}

TAVRIK_AVX512 inline __m512i load(const uint8_t* p) {
    return _mm512_load_si512(p);
}

TAVRIK_AVX512 inline size_t lowest(__mmask64 m) {
    return static_cast<size_t>(_tzcnt_u64(static_cast<uint64_t>(m)));
}

} // namespace

TAVRIK_AVX512 size_t find_byte_avx512(const uint8_t* p, size_t n, uint8_t d) noexcept {
    const __m512i v = _mm512_set1_epi8(static_cast<char>(d));
    if (n <= 64) {
        const __mmask64 live = first_lanes(n);
        const __mmask64 m = _mm512_mask_cmpeq_epi8_mask(live, _mm512_maskz_loadu_epi8(live, p), v);
        return m != 0 ? lowest(m) : npos;
    }
    if (__mmask64 m = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), v)) return lowest(m);
    size_t i = 64 - (reinterpret_cast<uintptr_t>(p) & 63);
    // Four blocks per step: XOR with the needle leaves a zero byte at each match, and the
    // byte-wise minimum of the four shows whether any block has one with a single test.
    for (; i + 256 <= n; i += 256) {
        const __m512i a = _mm512_xor_si512(load(p + i), v);
        const __m512i b = _mm512_xor_si512(load(p + i + 64), v);
        const __m512i c = _mm512_xor_si512(load(p + i + 128), v);
        const __m512i e = _mm512_xor_si512(load(p + i + 192), v);
        const __m512i low = _mm512_min_epu8(_mm512_min_epu8(a, b), _mm512_min_epu8(c, e));
        if (_mm512_testn_epi8_mask(low, low) != 0) {
            if (__mmask64 m = _mm512_testn_epi8_mask(a, a)) return i + lowest(m);
            if (__mmask64 m = _mm512_testn_epi8_mask(b, b)) return i + 64 + lowest(m);
            if (__mmask64 m = _mm512_testn_epi8_mask(c, c)) return i + 128 + lowest(m);
            return i + 192 + lowest(_mm512_testn_epi8_mask(e, e));
        }
    }
    for (; i + 64 <= n; i += 64)
        if (__mmask64 m = _mm512_cmpeq_epi8_mask(load(p + i), v)) return i + lowest(m);
    if (i < n) {
        const __mmask64 live = first_lanes(n - i);
        const __mmask64 m =
            _mm512_mask_cmpeq_epi8_mask(live, _mm512_maskz_loadu_epi8(live, p + i), v);
        if (m != 0) return i + lowest(m);
    }
    return npos;
}

TAVRIK_AVX512 size_t find_pair_avx512(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                                      uint8_t b) noexcept {
    const __m512i va = _mm512_set1_epi8(static_cast<char>(a));
    const __m512i vb = _mm512_set1_epi8(static_cast<char>(b));
    size_t i = 0;
    for (; i + 128 <= count; i += 128) {
        const __mmask64 x =
            _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i), va),
                                        _mm512_loadu_si512(p + i + gap), vb);
        const __mmask64 y =
            _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i + 64), va),
                                        _mm512_loadu_si512(p + i + 64 + gap), vb);
        if ((x | y) != 0) return x != 0 ? i + lowest(x) : i + 64 + lowest(y);
    }
    for (; i + 64 <= count; i += 64) {
        const __mmask64 x =
            _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + i), va),
                                        _mm512_loadu_si512(p + i + gap), vb);
        if (x != 0) return i + lowest(x);
    }
    if (i < count) {
        const __mmask64 live = first_lanes(count - i);
        const __mmask64 x = _mm512_mask_cmpeq_epi8_mask(
            _mm512_mask_cmpeq_epi8_mask(live, _mm512_maskz_loadu_epi8(live, p + i), va),
            _mm512_maskz_loadu_epi8(live, p + i + gap), vb);
        if (x != 0) return i + lowest(x);
    }
    return npos;
}

} // namespace tavrik::detail
