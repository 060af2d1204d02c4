// N-way partitioning: up to N - 1 evenly spaced targets, each moved forward to just after the
// first delimiter occurrence that ends at or after it.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_range.h"

namespace tavrik {

// Ranges between consecutive boundaries; repeated boundaries (or a leading 0) give no range, and
// a tail range runs from the last boundary to total.
Ranges ranges_from_boundaries(uint64_t total, std::span<const uint64_t> boundaries);

// Target i of n = min(count, len): floor(i * len / n), computed without overflow.
uint64_t partition_target(uint64_t i, uint64_t len, uint64_t n) noexcept;

Ranges find_partition_boundaries(Bytes data, uint64_t count, uint8_t delimiter);

// Throws InternalFailure("delimiter must not be empty") for an empty pattern.
Ranges find_partition_boundaries_pattern(Bytes data, uint64_t count, Bytes pattern);

} // namespace tavrik
