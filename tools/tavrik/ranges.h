// The tool's ways into the library: an opened handle that is scanned or partitioned and then read
// back range by range, and planning that fills an array of ranges, from a path or through a
// descriptor the tool keeps. Failures end the tool with a message that names the file and why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrik.h"
#include "tavrik/options.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

// Ranges as file offsets. They tile the file, so its size is the last range's end.
struct RangeList {
    std::vector<ByteRange> ranges;
    uint64_t file_size() const { return ranges.empty() ? 0 : ranges.back().end; }
};

RangeList chunk_ranges(const std::string& path, uint64_t target, const RecordRule& rule);
RangeList fixed_ranges(const std::string& path, uint64_t size);
RangeList partition_ranges(const std::string& path, uint64_t partitions, const RecordRule& rule);

// source_mode is one of TAVRIK_SOURCE_*.
RangeList plan_ranges(const std::string& path, uint64_t partitions, const RecordRule& rule,
                      uint32_t source_mode, uint64_t window);

// Opens path read-only and close-on-exec, without waiting for a FIFO's writer; whether it is a
// file tavrik can cut is checked when it is planned.
UniqueFd open_input(const std::string& path);

// Ends the tool, as planning would, unless fd (from open_input(path)) is a regular file.
void require_regular_file(int fd, const std::string& path);

// Plans through fd (from open_input(path)), so that what is read from fd afterwards is the file
// that was planned, whatever happens to its path meanwhile.
RangeList plan_ranges(int fd, const std::string& path, uint64_t partitions, const RecordRule& rule,
                      uint32_t source_mode, uint64_t window);

// The number of records of fd (from open_input(path)) by the rule, read through fd: its record
// ends, plus one for a last record without its end.
uint64_t count_records(int fd, const std::string& path, const RecordRule& rule);

// Plans bytes [from, size) of the regular file fd, where `from` ends a record (the end of a
// header): the ranges are file offsets.
RangeList plan_ranges_after(int fd, const std::string& path, uint64_t from, uint64_t size,
                            uint64_t partitions, const RecordRule& rule);

// The end of the first `records` records of the regular file fd, read from its start; its size
// when it has no more records than that. `found` is how many it has, up to `records`.
uint64_t header_end(int fd, const std::string& path, const RecordRule& rule, uint64_t records,
                    uint64_t& found);

} // namespace tavrik::cli
