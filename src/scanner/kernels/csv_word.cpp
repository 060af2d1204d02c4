// The portable CSV kernel: the block scan of csv_generic.h with masks built byte by byte from a
// table of byte classes, for CPUs without vector kernels.
#include <cstddef>
#include <cstdint>

#include "scanner/csv_machine.h"

namespace tavrik::detail {
namespace csv_word {

#include "scanner/kernels/csv_generic.h"

struct Classifier {
    enum : uint8_t { kQuote = 1, kNl = 2, kCr = 4, kEdge = 8, kEsc = 16 };
    struct Splats {
        uint8_t cls[256] = {};
        explicit Splats(const CsvDialect& d) noexcept {
            cls[d.quote] |= kQuote;
            cls[static_cast<uint8_t>('\n')] |= kNl | kEdge;
            cls[static_cast<uint8_t>('\r')] |= kCr | kEdge;
            cls[d.separator] |= kEdge;
            if (d.has_escape) cls[d.escape] |= kEsc;
        }
    };
    static Raw classify(const uint8_t* p, const Splats& s) noexcept {
        Raw m{0, 0, 0, 0, 0};
        for (unsigned i = 0; i < 64; ++i) {
            const uint64_t c = s.cls[p[i]];
            m.quote |= (c & 1) << i;
            m.nl |= (c >> 1 & 1) << i;
            m.cr |= (c >> 2 & 1) << i;
            m.edge |= (c >> 3 & 1) << i;
            m.esc |= (c >> 4 & 1) << i;
        }
        return m;
    }
    static uint64_t prefix_xor(uint64_t x) noexcept { return prefix_xor_by_shifts(x); }
};

} // namespace csv_word

constinit const CsvKernel kCsvWord = csv_word::kernel_of<csv_word::Classifier>();

} // namespace tavrik::detail
