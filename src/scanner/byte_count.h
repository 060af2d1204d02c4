// Counting the occurrences of one byte: the record count of a one-byte delimiter, which needs no
// record end one by one.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "common/byte_range.h"

namespace tavrik {

namespace detail {

// Eight bytes at a time with exact zero-byte detection (no carry crosses a lane). Matches add up
// in byte lanes, summed before a lane could pass 255.
inline uint64_t count_byte_words(const uint8_t* p, size_t left, uint8_t byte) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
    constexpr uint64_t kEvenLanes = 0x00ff00ff00ff00ffULL;
    const uint64_t pattern = kOnes * byte;
    uint64_t count = 0;
    while (left >= 8) {
        uint64_t lanes = 0; // matches per byte lane, at most 255 each
        for (int i = 0; i < 255 && left >= 8; ++i, p += 8, left -= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            const uint64_t x = word ^ pattern;                  // a zero byte where the byte is
            const uint64_t nonzero = ((x & kLow7) + kLow7) | x; // top bit set in non-zero bytes
            lanes += (~nonzero >> 7) & kOnes;
        }
        const uint64_t pairs = (lanes & kEvenLanes) + ((lanes >> 8) & kEvenLanes);
        count += (pairs * 0x0001000100010001ULL) >> 48;
    }
    for (; left > 0; ++p, --left)
        count += *p == byte ? 1 : 0;
    return count;
}

} // namespace detail

inline uint64_t count_byte(Bytes data, uint8_t byte) {
    const uint8_t* p = data.data();
    size_t left = data.size();
    uint64_t count = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Sixteen bytes at a time (SSE2 is part of x86-64): a match subtracts -1 from its byte lane;
    // the lanes are summed (psadbw) before one could pass 255. Four sets of lanes, 64 bytes a
    // step, keep four subtractions in flight (one chain ran at a third of the speed).
    const __m128i pattern = _mm_set1_epi8(static_cast<char>(byte));
    auto sum = [](__m128i lanes) {
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    };
    auto matches = [&](const uint8_t* at) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), pattern);
    };
    while (left >= 64) {
        __m128i l0 = _mm_setzero_si128(), l1 = l0, l2 = l0, l3 = l0;
        for (int i = 0; i < 255 && left >= 64; ++i, p += 64, left -= 64) {
            l0 = _mm_sub_epi8(l0, matches(p));
            l1 = _mm_sub_epi8(l1, matches(p + 16));
            l2 = _mm_sub_epi8(l2, matches(p + 32));
            l3 = _mm_sub_epi8(l3, matches(p + 48));
        }
        count += sum(l0) + sum(l1) + sum(l2) + sum(l3);
    }
    for (; left >= 16; p += 16, left -= 16)
        count += sum(_mm_sub_epi8(_mm_setzero_si128(), matches(p)));
#endif
    return count + detail::count_byte_words(p, left, byte);
}

} // namespace tavrik
