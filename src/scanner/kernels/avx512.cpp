// AVX-512 kernels: the generic search with compares into mask registers and masked loads, which
// neither read nor fault on masked-off bytes, so a slice of any length is covered without a
// narrower vector or a byte loop. Everything here is compiled for AVX-512 (F, BW, VL) and only
// reached once the CPU has been checked.
//
// The byte search uses 64-byte vectors. The pair search uses 32-byte ones: its loads are
// unaligned, and an unaligned 64-byte load straddles two cache lines every time.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "scanner/byte_search.h"
#include "scanner/kernels/target_region.h"
#include "scanner/search_kernels.h"

TAVRIK_TARGET_BEGIN(TAVRIK_AVX512_SEARCH)
namespace tavrik::detail {
namespace avx512 {

struct V512 {
    static constexpr size_t width = 64;
    static constexpr bool masked = true;
    using Half = void;
    using Reg = __m512i;
    using Hits = __mmask64;
    using Bits = uint64_t;

    static Reg splat(uint8_t b) noexcept { return _mm512_set1_epi8(static_cast<char>(b)); }
    static Reg load(const uint8_t* p) noexcept { return _mm512_load_si512(p); }
    static Reg loadu(const uint8_t* p) noexcept { return _mm512_loadu_si512(p); }
    static Bits first_lanes(size_t n) noexcept {
        return _bzhi_u64(~0ULL, static_cast<unsigned>(n));
    }
    static Reg load_first(const uint8_t* p, size_t n) noexcept {
        return _mm512_maskz_loadu_epi8(first_lanes(n), p);
    }
    static Hits cmpeq(Reg x, Reg y) noexcept { return _mm512_cmpeq_epi8_mask(x, y); }
    static Hits and_(Hits x, Hits y) noexcept { return x & y; }
    static Hits or_(Hits x, Hits y) noexcept { return x | y; }
    static Bits movemask(Hits h) noexcept { return h; }
    static bool testz(Hits h) noexcept { return h == 0; }
};

#include "scanner/kernels/vec_sse.h"

// The AVX2 vectors, compared in vectors rather than into mask registers, with masked loads for
// the short slices.
struct V256Masked : V256 {
    static constexpr bool masked = true;

    static Bits first_lanes(size_t n) noexcept { return _bzhi_u32(~0U, static_cast<unsigned>(n)); }
    static Reg load_first(const uint8_t* p, size_t n) noexcept {
        return _mm256_maskz_loadu_epi8(first_lanes(n), p);
    }
};

#include "scanner/kernels/generic_search.h"
} // namespace avx512

constinit const SearchFns kSearchAvx512{avx512::find_byte<avx512::V512>,
                                        avx512::find_pair<avx512::V256Masked>};

} // namespace tavrik::detail
TAVRIK_TARGET_END
