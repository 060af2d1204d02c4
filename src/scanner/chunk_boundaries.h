// Target-size chunking: consecutive ranges of more than `target` bytes (0 counts as 1), each but
// the last ending just after a delimiter. The end of a chunk is searched for from
// start + target, so an occurrence ending exactly there does not end the chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/byte_range.h"

namespace tavrik {

Ranges find_chunk_boundaries(Bytes data, uint64_t target_size, uint8_t delimiter);

// Throws InternalFailure("delimiter must not be empty") for an empty pattern.
Ranges find_chunk_boundaries_pattern(Bytes data, uint64_t target_size, Bytes pattern);

// find_chunk_boundaries over data of length len that is read a window at a time instead of
// being addressed whole: read_at(offset) gives the bytes from offset on (at least one, at most
// len - offset; the view may be reused by the next call), or an empty view when reading fails,
// which ends the scan with nullopt. Windows are read in ascending order.
std::optional<Ranges> find_chunk_boundaries_windowed(uint64_t len, uint64_t target_size,
                                                     uint8_t delimiter,
                                                     const std::function<Bytes(uint64_t)>& read_at);

} // namespace tavrik
