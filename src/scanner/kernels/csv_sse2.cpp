// The SSE2 CSV kernel: the block scan of csv_generic.h over four 16-byte compares per mask.
// SSE2 is part of the x86-64 baseline, so this needs no target region, only a namespace.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "scanner/csv_machine.h"

namespace tavrik::detail {
namespace csv_sse2 {

#include "scanner/kernels/csv_generic.h"

struct Classifier {
    struct Splats {
        __m128i quote, nl, cr, sep, esc;
        bool has_escape;
        explicit Splats(const CsvDialect& d) noexcept
            : quote(_mm_set1_epi8(static_cast<char>(d.quote))), nl(_mm_set1_epi8('\n')),
              cr(_mm_set1_epi8('\r')), sep(_mm_set1_epi8(static_cast<char>(d.separator))),
              esc(_mm_set1_epi8(static_cast<char>(d.escape))), has_escape(d.has_escape) {}
    };
    static uint64_t eq(__m128i v, __m128i c, unsigned k) noexcept {
        return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))))
               << (16 * k);
    }
    static Raw classify(const uint8_t* p, const Splats& s) noexcept {
        Raw m{0, 0, 0, 0, 0};
        for (unsigned k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const uint64_t nl = eq(v, s.nl, k), cr = eq(v, s.cr, k);
            m.quote |= eq(v, s.quote, k);
            m.nl |= nl;
            m.cr |= cr;
            m.edge |= nl | cr | eq(v, s.sep, k);
            if (s.has_escape) m.esc |= eq(v, s.esc, k);
        }
        return m;
    }
    static uint64_t prefix_xor(uint64_t x) noexcept { return prefix_xor_by_shifts(x); }
};

} // namespace csv_sse2

constinit const CsvKernel kCsvSse2 = csv_sse2::kernel_of<csv_sse2::Classifier>();

} // namespace tavrik::detail
