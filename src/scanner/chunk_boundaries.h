// Target-size chunking: consecutive ranges of more than `target` bytes (0 counts as 1), each but
// the last ending just after a delimiter. The end of a chunk is searched for from
// start + target, so an occurrence ending exactly there does not end the chunk.
#pragma once

#include <cstdint>

#include "common/byte_range.h"

namespace tavrik {

Ranges find_chunk_boundaries(Bytes data, uint64_t target_size, uint8_t delimiter);

// Throws InternalFailure("delimiter must not be empty") for an empty pattern.
Ranges find_chunk_boundaries_pattern(Bytes data, uint64_t target_size, Bytes pattern);

} // namespace tavrik
