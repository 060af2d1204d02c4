// N-way partitioning: up to N - 1 evenly spaced targets; a target stays where an occurrence of
// the delimiter ends exactly at it, or else moves to just after the first occurrence that begins
// at or after it (an occurrence straddling the target is not used). Only occurrences that end
// records count (see record_cuts.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/record_cuts.h"

namespace tavrik {

// Ranges between consecutive boundaries; repeated boundaries (or a leading 0) give no range, and
// a tail range runs from the last boundary to total.
Ranges ranges_from_boundaries(uint64_t total, std::span<const uint64_t> boundaries);

// Target i of n = min(count, len): floor(i * len / n), computed without overflow.
uint64_t partition_target(uint64_t i, uint64_t len, uint64_t n) noexcept;

// The target loop of every partitioner over len > 0 bytes and count >= 2 parts. cut(prev, t)
// gives the cut for target t after the cut prev (0 at first), kNoCut when no record end follows
// t (the list then closes at len), or an error, which is passed on with no ranges.
template <class Cut> Result<Ranges, IoError> partition_cuts(uint64_t len, uint64_t count, Cut cut) {
    const uint64_t n = std::min(count, len);
    std::vector<uint64_t> boundaries;
    boundaries.reserve(n - 1);
    uint64_t prev = 0;
    for (uint64_t i = 1; i < n; ++i) {
        const uint64_t t = partition_target(i, len, n);
        if (t <= prev) continue;
        Result<uint64_t, IoError> c = cut(prev, t);
        if (!c) return unexpected(std::move(c.error()));
        if (c.value() == kNoCut) {
            boundaries.push_back(len);
            break;
        }
        prev = std::min(c.value(), len);
        boundaries.push_back(prev);
    }
    return ranges_from_boundaries(len, boundaries);
}

Ranges find_partition_boundaries(Bytes data, uint64_t count, uint8_t delimiter);

// Throws InternalFailure("delimiter must not be empty") for an empty pattern.
Ranges find_partition_boundaries_pattern(Bytes data, uint64_t count, Bytes pattern);

} // namespace tavrik
