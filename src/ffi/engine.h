// The record behind a CEngineHandle: an opened file's mapping and its current chunk table.
#pragma once

#include <cstdint>
#include <variant>

#include "common/byte_range.h"
#include "mmap/mmap_file.h"
#include "tavrik.h"

namespace tavrik {

struct EmptyTable {};

// Fixed-size chunks, computed on demand; exists only over a non-empty mapping.
struct FixedTable {
    uint64_t chunk_size; // at least 1
    uint64_t count;      // ceil(mapping length / chunk_size)
};

// Empty, a non-empty list of ranges, or fixed-size chunks.
using ChunkTable = std::variant<EmptyTable, Ranges, FixedTable>;

// Installs a scanner's result: an empty list becomes EmptyTable. Moves only; cannot fail.
uint64_t install_ranges(ChunkTable& table, Ranges&& ranges) noexcept;

} // namespace tavrik

struct CEngineHandle {
    tavrik::ChunkTable chunks;
    tavrik::MmapFile map;
};

namespace tavrik {
using Engine = ::CEngineHandle;
} // namespace tavrik
