// The tool's ways into the library: an opened handle that is scanned or partitioned and then read
// back range by range, and planning that fills an array of ranges, from a path or through a
// descriptor the tool keeps. Failures end the tool with a message that names the file and why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrik.h"
#include "tavrik/unique_fd.h"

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

// Opens path read-only and close-on-exec, without waiting for a FIFO's writer; whether it is a
// file tavrik can cut is checked when it is planned.
UniqueFd open_input(const std::string& path);

// Plans through fd (from open_input(path)), so that what is read from fd afterwards is the file
// that was planned, whatever happens to its path meanwhile.
RangeList plan_ranges(int fd, const std::string& path, uint64_t partitions,
                      const std::string& delimiter, uint32_t source_mode, uint64_t window);

} // namespace tavrik::cli
