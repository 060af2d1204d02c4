// Two-way string matching: the pattern is split at a critical position into a left and a right
// part; the right part is matched left to right, then the left part right to left, and the
// shifts follow from the period of the pattern. Linear in the haystack with constant extra
// space, and every comparison reads h[j .. j + m) for a window j <= n - m, so nothing outside
// the haystack is touched.
#include <algorithm>
#include <cstring>

#include "scanner/byte_search.h"
#include "scanner/search_kernels.h"

namespace tavrik::detail {
namespace {

struct Factorisation {
    size_t crit;   // the right part is pat[crit .. m)
    size_t period; // period of the right part
};

// The maximal suffix of pat under the byte order (or its reverse), as the start of that
// suffix and its period.
Factorisation maximal_suffix(const uint8_t* pat, size_t m, bool reversed) noexcept {
    // ms is one less than the suffix start and starts at -1, so it is kept one higher here.
    size_t ms1 = 0; // = ms + 1
    size_t j = 0, k = 1, period = 1;
    while (j + k < m) {
        const uint8_t a = pat[j + k];
        const uint8_t b = pat[ms1 + k - 1];
        if (reversed ? a > b : a < b) {
            j += k;
            k = 1;
            period = j + 1 - ms1;
        } else if (a == b) {
            if (k != period) {
                ++k;
            } else {
                j += period;
                k = 1;
            }
        } else {
            ms1 = j + 1;
            j = ms1;
            k = period = 1;
        }
    }
    return {ms1, period};
}

} // namespace

size_t find_two_way(const uint8_t* h, size_t n, const uint8_t* pat, size_t m) noexcept {
    const Factorisation f1 = maximal_suffix(pat, m, false);
    const Factorisation f2 = maximal_suffix(pat, m, true);
    const Factorisation f = f1.crit > f2.crit ? f1 : f2;
    const size_t crit = f.crit;
    const size_t last = n - m;

    // The period of the right part never exceeds its length, so crit + period <= m.
    if (std::memcmp(pat, pat + f.period, crit) == 0) {
        // The whole pattern has that period: after a full match attempt the next window can
        // reuse the m - period bytes it shares with this one.
        const size_t period = f.period;
        size_t memory = 0;
        for (size_t j = 0; j <= last;) {
            size_t i = std::max(crit, memory);
            while (i < m && pat[i] == h[i + j])
                ++i;
            if (i < m) {
                j += i - crit + 1;
                memory = 0;
                continue;
            }
            size_t k = crit;
            while (k > memory && pat[k - 1] == h[k - 1 + j])
                --k;
            if (k <= memory) return j;
            j += period;
            memory = m - period;
        }
        return npos;
    }
    const size_t shift = std::max(crit, m - crit) + 1;
    for (size_t j = 0; j <= last;) {
        size_t i = crit;
        while (i < m && pat[i] == h[i + j])
            ++i;
        if (i < m) {
            j += i - crit + 1;
            continue;
        }
        size_t k = crit;
        while (k > 0 && pat[k - 1] == h[k - 1 + j])
            --k;
        if (k == 0) return j;
        j += shift;
    }
    return npos;
}

} // namespace tavrik::detail
