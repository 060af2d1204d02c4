/*
 * Tests whether a pattern can overlap itself, and finds occurrences in memory as whole-data
 * offsets within bounds on their start.
 */
#include "scanner/record_cuts.h"

#include "scanner/byte_search.h"

namespace tavrik {

bool can_overlap_itself(Bytes pattern) {
    const size_t m = pattern.size();
    if (m < 2) return false;
    // The longest proper border, by the prefix function.
    std::vector<size_t> border(m, 0);
    for (size_t i = 1; i < m; ++i) {
        size_t k = border[i - 1];
        while (k > 0 && pattern[i] != pattern[k])
            k = border[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        border[i] = k;
    }
    // For "aba" the borders are 0, 0, 1, so it can overlap itself.
    return border[m - 1] > 0;
}

Result<uint64_t, IoError> MemoryHay::first_occurrence(uint64_t from, uint64_t before) const {
    const uint64_t len = data_.size();
    const uint64_t m = pattern_.size();
    // Testing m > len first keeps len - m from wrapping.
    if (m > len || from > len - m) return kNoCut;
    // Starts in [from, last] with last < before.
    const uint64_t last = std::min(len - m, before - 1);
    if (before == 0 || last < from) return kNoCut;
    // The slice ends at last + m, so no match can start beyond last.
    const size_t k = find_pattern_in_slice(data_.subspan(from, last - from + m), pattern_);
    return k == npos ? kNoCut : from + k;
}

} // namespace tavrik
