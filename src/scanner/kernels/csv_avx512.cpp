// The AVX-512 CSV kernel: the block scan of csv_generic.h with one 64-byte compare into a mask
// register per byte class, and the quote parity by a carry-less multiplication. Compiled for
// AVX-512 (F, BW) and PCLMUL and reached only once the CPU has been checked.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scanner/csv_scan.h"
#include "scanner/kernels/target_region.h"

TAVRIK_TARGET_BEGIN("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,popcnt,pclmul")
namespace tavrik::detail {
namespace csv_avx512 {

#include "scanner/kernels/csv_generic.h"

struct Classifier {
    struct Splats {
        __m512i quote, nl, cr, sep, esc;
        bool has_escape;
        explicit Splats(const CsvDialect& d) noexcept
            : quote(_mm512_set1_epi8(static_cast<char>(d.quote))), nl(_mm512_set1_epi8('\n')),
              cr(_mm512_set1_epi8('\r')), sep(_mm512_set1_epi8(static_cast<char>(d.separator))),
              esc(_mm512_set1_epi8(static_cast<char>(d.escape))), has_escape(d.has_escape) {}
    };
    // The masks go to general registers at once: left in mask registers, the bit arithmetic of
    // the scan is compiled to mask instructions, which run on fewer ports (3x slower here).
    static uint64_t gpr(__mmask64 k) noexcept {
        uint64_t x = _cvtmask64_u64(k);
        __asm__("" : "+r"(x));
        return x;
    }
    static Raw classify(const uint8_t* p, const Splats& s) noexcept {
        const __m512i v = _mm512_loadu_si512(p);
        return {gpr(_mm512_cmpeq_epi8_mask(v, s.quote)), gpr(_mm512_cmpeq_epi8_mask(v, s.nl)),
                gpr(_mm512_cmpeq_epi8_mask(v, s.cr)), gpr(_mm512_cmpeq_epi8_mask(v, s.sep)),
                s.has_escape ? gpr(_mm512_cmpeq_epi8_mask(v, s.esc)) : 0};
    }
    static uint64_t prefix_xor(uint64_t x) noexcept {
        const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                                     _mm_set1_epi8(-1), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    }
};

size_t skim_avx512(const uint8_t* p, size_t blocks, const CsvDialect& d, CsvScan* s, size_t count,
                   uint32_t watch) noexcept {
    return skim<Classifier>(p, blocks, d, s, count, watch);
}

uint64_t block_avx512(const uint8_t* p, size_t n, const CsvDialect& d, CsvScan& s) noexcept {
    return block<Classifier>(p, n, d, s);
}

uint64_t count_avx512(const uint8_t* p, size_t blocks, const CsvDialect& d, CsvScan& s) noexcept {
    return count_ends<Classifier>(p, blocks, d, s);
}

} // namespace csv_avx512

CsvKernel csv_kernel_avx512() noexcept {
    return {csv_avx512::skim_avx512, csv_avx512::block_avx512, csv_avx512::count_avx512};
}

} // namespace tavrik::detail
TAVRIK_TARGET_END
