/*
 * Finds by binary search the start point from which a decompressed offset is reached.
 */
#include "compressed/compressed_index.h"

#include <algorithm>

namespace tavrik {

const StartPoint& CompressedIndex::point_before(uint64_t offset) const noexcept {
    // Finds the first point past `offset`: with points 0, 100 and 200, offset 100 stops at 200 and
    // yields 100.
    auto it =
        std::upper_bound(points.begin(), points.end(), offset,
                         [](uint64_t o, const StartPoint& p) { return o < p.decompressed_offset; });
    return it == points.begin() ? points.front() : *(it - 1);
}

} // namespace tavrik
