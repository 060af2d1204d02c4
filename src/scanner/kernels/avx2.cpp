// AVX2 kernels: the generic search over 32-byte vectors, and 16-byte ones for slices of 16 to
// 31 bytes. Everything here is compiled for AVX2 and only reached once the CPU has been checked.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "scanner/byte_search.h"
#include "scanner/kernels/target_region.h"
#include "scanner/search_kernels.h"

TAVRIK_TARGET_BEGIN("avx2,bmi,bmi2,popcnt")
namespace tavrik::detail {
namespace avx2 {
#include "scanner/kernels/vec128.h"

struct V256 {
    static constexpr size_t width = 32;
    static constexpr bool masked = false;
    using Half = V128;
    using Reg = __m256i;
    using Hits = __m256i;
    using Bits = unsigned;

    static Reg splat(uint8_t b) noexcept { return _mm256_set1_epi8(static_cast<char>(b)); }
    static Reg load(const uint8_t* p) noexcept {
        return _mm256_load_si256(reinterpret_cast<const Reg*>(p));
    }
    static Reg loadu(const uint8_t* p) noexcept {
        return _mm256_loadu_si256(reinterpret_cast<const Reg*>(p));
    }
    static Hits cmpeq(Reg x, Reg y) noexcept { return _mm256_cmpeq_epi8(x, y); }
    static Hits and_(Hits x, Hits y) noexcept { return _mm256_and_si256(x, y); }
    static Hits or_(Hits x, Hits y) noexcept { return _mm256_or_si256(x, y); }
    static Bits movemask(Hits h) noexcept { return static_cast<Bits>(_mm256_movemask_epi8(h)); }
    static bool testz(Hits h) noexcept { return _mm256_testz_si256(h, h) != 0; }
};

#include "scanner/kernels/generic_search.h"
} // namespace avx2

size_t find_byte_avx2(const uint8_t* p, size_t n, uint8_t d) noexcept {
    return avx2::find_byte<avx2::V256>(p, n, d);
}

size_t find_pair_avx2(const uint8_t* p, size_t count, size_t gap, uint8_t a, uint8_t b) noexcept {
    return avx2::find_pair<avx2::V256>(p, count, gap, a, b);
}

} // namespace tavrik::detail
TAVRIK_TARGET_END
