/*
 * Splits in-memory data into at most count ranges, each ending just after a delimiter or at the
 * end of the data. The two public searches hand partition_cuts a callback that turns an even
 * target into a cut, and ranges_from_boundaries builds the ranges from the collected cuts. A
 * single byte, or a pattern that cannot overlap itself, may be cut at any occurrence; a
 * self-overlapping pattern also needs the previous cut, from which its records are read on.
 */
#include "scanner/partition_boundaries.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/internal_failure.h"
#include "scanner/byte_search.h"
#include "scanner/record_cuts.h"

namespace tavrik {

Ranges ranges_from_boundaries(uint64_t total, std::span<const uint64_t> boundaries) {
    Ranges out;
    out.reserve(boundaries.size() + 1);
    uint64_t prev = 0;
    for (uint64_t b : boundaries) {
        // Boundaries must not decrease. With total 10, {0, 4, 4, 10} gives {0, 4} and {4, 10}, and
        // no tail.
        if (b > prev) out.push_back({prev, b});
        prev = b;
    }
    const uint64_t last = boundaries.empty() ? 0 : boundaries.back();
    if (last < total) out.push_back({last, total});
    return out;
}

uint64_t partition_target(uint64_t i, uint64_t len, uint64_t n) noexcept {
    __extension__ typedef unsigned __int128 u128; // 128-bit: i * len can exceed 2^64
    // For len 10 and n 4 the targets are 2, 5 and 7. While i < n the quotient is below len, so the
    // narrowing cast loses nothing.
    return static_cast<uint64_t>(static_cast<u128>(i) * len / n);
}

namespace {

// The loop of the byte and non-overlapping pattern forms. ends_at(t) tells whether an
// occurrence ends exactly at t; search_from(t) gives the end of the first occurrence starting at
// or after t, or npos.
template <class EndsAt, class SearchFrom>
Ranges partition_with(uint64_t len, uint64_t count, EndsAt ends_at, SearchFrom search_from) {
    // partition_cuts needs a nonzero len, since its n - 1 would wrap for n = 0.
    if (len == 0 || count == 0) return {};
    if (count == 1) return {{0, len}};
    return partition_cuts(len, count,
                          [&](uint64_t, uint64_t t) -> Result<uint64_t, IoError> {
                              if (ends_at(t)) return t;
                              const uint64_t b = search_from(t);
                              return b == npos ? kNoCut : b;
                          })
        .value();
}

} // namespace

Ranges find_partition_boundaries(Bytes data, uint64_t count, uint8_t delimiter) {
    return partition_with(
        data.size(), count, [&](uint64_t t) { return data[t - 1] == delimiter; },
        [&](uint64_t t) -> uint64_t {
            // j counts from t. In "a\nb\nc\n" with two parts, t is 3, j is 0 and the cut is 4.
            const size_t j = find_byte_in_slice(data.subspan(t), delimiter);
            return j == npos ? npos : t + j + 1;
        });
}

namespace {

// For a pattern that can overlap itself: every cut is a record end of the whole-data reading.
Ranges partition_records(Bytes data, uint64_t count, Bytes pattern) {
    const uint64_t len = data.size();
    if (len == 0 || count == 0) return {};
    if (count == 1) return {{0, len}};
    MemoryHay hay(data, pattern);
    return partition_cuts(len, count,
                          [&](uint64_t prev, uint64_t t) {
                              // prev is 0 or an earlier cut, hence a record end, as record_cut
                              // requires of its floor.
                              return record_cut(hay, pattern.size(), true, prev, t, true);
                          })
        .value();
}

} // namespace

Ranges find_partition_boundaries_pattern(Bytes data, uint64_t count, Bytes pattern) {
    if (pattern.size() == 1) return find_partition_boundaries(data, count, pattern[0]);
    if (pattern.empty()) fail_internal("delimiter must not be empty");
    const uint64_t m = pattern.size();
    const uint64_t len = data.size();
    // A pattern longer than the data has no occurrence, so the overlap test is skipped.
    if (m <= len && can_overlap_itself(pattern)) return partition_records(data, count, pattern);
    return partition_with(
        len, count,
        [&](uint64_t t) {
            // Checking t >= m first keeps t - m from wrapping.
            return t >= m && std::memcmp(data.data() + (t - m), pattern.data(), m) == 0;
        },
        [&](uint64_t t) -> uint64_t {
            const size_t j = find_pattern_in_slice(data.subspan(t), pattern);
            return j == npos ? npos : std::min(t + j + m, len);
        });
}

} // namespace tavrik
