// The two public searches: a byte through the dispatched kernel, and a pattern through the
// pair filter of the dispatched kernel, a full compare per candidate and the two-way fallback.
#include "scanner/byte_search.h"

#include <bit>

#include "scanner/kernel_table.h"
#include "scanner/kernels/word_ops.h"
#include "scanner/pair_choice.h"
#include "scanner/search_kernels.h"

namespace tavrik {
namespace {

// Length of the common prefix of a and b, at most n.
inline size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = detail::load64(a + i) ^ detail::load64(b + i);
        if (x != 0) return i + static_cast<size_t>(std::countr_zero(x)) / 8;
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

} // namespace

size_t find_byte_in_slice(Bytes slice, uint8_t d) noexcept {
    return detail::active_find_byte()(slice.data(), slice.size(), d);
}

// Candidates come from the pair filter (two rare pattern bytes at their distance, many
// positions per instruction) and are confirmed by a full compare. Each rejected candidate
// costs a compare; once that cost outgrows the ground covered, the rest of the haystack goes
// to the two-way search, so no input makes the search quadratic.
size_t find_pattern_in_slice(Bytes haystack, Bytes pattern) noexcept {
    const size_t len = haystack.size();
    const size_t m = pattern.size();
    // m - 1 wraps for the empty pattern, so one test rejects it and a too-long pattern.
    if (m - 1 >= len) return npos;
    if (m == 1) return find_byte_in_slice(haystack, pattern[0]);
    const uint8_t* h = haystack.data();
    const uint8_t* pat = pattern.data();
    const size_t last = len - m;
    const detail::Pair pair = detail::choose_pair(pat, m);
    const uint8_t a = pat[pair.lo];
    const uint8_t b = pat[pair.lo + pair.gap];
    const detail::FindPairFn find_pair = detail::active_find_pair();
    // Budget in rough cycles: a candidate costs a call and a compare of 8 bytes per cycle; the
    // two-way search costs about one to two cycles per byte.
    size_t spent = 0;
    for (size_t i = 0;;) {
        const size_t j = find_pair(h + i + pair.lo, last - i + 1, pair.gap, a, b);
        if (j == npos) return npos;
        const size_t c = i + j;
        const size_t same = common_prefix(h + c, pat, m);
        if (same == m) return c;
        if (c == last) return npos;
        i = c + 1;
        spent += same / 8 + 16;
        if (spent > 2 * i + 512) {
            const size_t k = detail::find_two_way(h + i, len - i, pat, m);
            return k == npos ? npos : i + k;
        }
    }
}

} // namespace tavrik
