// The tool's two ways into the library: an opened handle that is scanned or partitioned and then
// read chunk by chunk, and path-based planning that fills an array of ranges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrik.h"

namespace tavrik::cli {

// Ranges as file offsets. They tile the file, so its size is the last range's end.
struct RangeList {
    std::vector<ByteRange> ranges;
    uint64_t file_size() const { return ranges.empty() ? 0 : ranges.back().end; }
};

RangeList chunk_ranges(const std::string& path, uint64_t target, const std::string& delimiter);
RangeList fixed_ranges(const std::string& path, uint64_t size);
RangeList partition_ranges(const std::string& path, uint64_t partitions,
                           const std::string& delimiter);

// source_mode is one of TAVRIK_SOURCE_*.
RangeList plan_ranges(const std::string& path, uint64_t partitions, const std::string& delimiter,
                      uint32_t source_mode, uint64_t window);

} // namespace tavrik::cli
