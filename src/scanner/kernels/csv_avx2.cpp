// The AVX2 CSV kernel: the block scan of csv_generic.h over two 32-byte compares per mask, and
// the quote parity by a carry-less multiplication. Compiled for AVX2 and PCLMUL and reached only
// once the CPU has been checked.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scanner/csv_machine.h"
#include "scanner/kernels/target_region.h"

TAVRIK_TARGET_BEGIN(TAVRIK_AVX2_CSV)
namespace tavrik::detail {
namespace csv_avx2 {

#include "scanner/kernels/csv_generic.h"

struct Classifier {
    struct Splats {
        __m256i quote, nl, cr, sep, esc, edges;
        bool has_escape, edges_by_table;
        explicit Splats(const CsvDialect& d) noexcept
            : quote(_mm256_set1_epi8(static_cast<char>(d.quote))), nl(_mm256_set1_epi8('\n')),
              cr(_mm256_set1_epi8('\r')), sep(_mm256_set1_epi8(static_cast<char>(d.separator))),
              esc(_mm256_set1_epi8(static_cast<char>(d.escape))), has_escape(d.has_escape) {
            const EdgeTable t = edge_table(d.separator);
            edges = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bytes)));
            edges_by_table = t.usable;
        }
    };
    static uint64_t eq(__m256i lo, __m256i hi, __m256i c) noexcept {
        const uint64_t a = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, c)));
        const uint64_t b = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, c)));
        return a | b << 32;
    }
    // The separators and line ends: one shuffle and one compare where the table serves.
    static uint64_t edges(__m256i lo, __m256i hi, const Splats& s) noexcept {
        if (!s.edges_by_table) return eq(lo, hi, s.nl) | eq(lo, hi, s.cr) | eq(lo, hi, s.sep);
        const uint64_t a = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, _mm256_shuffle_epi8(s.edges, lo))));
        const uint64_t b = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, _mm256_shuffle_epi8(s.edges, hi))));
        return a | b << 32;
    }
    static Raw classify(const uint8_t* p, const Splats& s) noexcept {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        return {eq(lo, hi, s.quote), eq(lo, hi, s.nl), eq(lo, hi, s.cr), edges(lo, hi, s),
                s.has_escape ? eq(lo, hi, s.esc) : 0};
    }
    static uint64_t prefix_xor(uint64_t x) noexcept {
        const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                                     _mm_set1_epi8(-1), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    }
};

} // namespace csv_avx2

constinit const CsvKernel kCsvAvx2 = csv_avx2::kernel_of<csv_avx2::Classifier>();

} // namespace tavrik::detail
TAVRIK_TARGET_END
