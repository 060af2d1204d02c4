// Partition planning for a file named by a path: open it through the chosen strategy, plan, and
// release everything before returning. All three strategies give the same ranges.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"

namespace tavrik {

enum class SourceMode : uint32_t {
    Mmap = 0,     // whole-file mapping, planned in memory
    Windowed = 1, // sliding mapped window of window_bytes
    Pread = 2,    // positional reads into the planner's buffer
};

struct PlanConfig {
    uint64_t window_bytes;      // Windowed only; at least 65536
    uint64_t scan_buffer_bytes; // largest streaming read; 0 counts as 1; Mmap ignores it
    SourceMode source_mode;
};

// path is passed to the OS byte for byte (no text conversion); a NUL inside it is an
// InvalidInput error. count 0 gives no ranges without looking at the path. Throws
// InternalFailure("delimiter must not be empty") for an empty delimiter. Errors: mode Mmap
// reports any open, size or mapping failure as "failed to open or map file"; Windowed rejects a
// window below 64 KiB, reports a failed open by its OS error and a failed seek as "file size does
// not fit in usize"; Pread reports the OS error of the open or fstat; Windowed and Pread pass on
// the error of a failed read unchanged.
Result<Ranges, IoError> plan_partition_ranges(std::string_view path, uint64_t count,
                                              Bytes delimiter, const PlanConfig& config);

} // namespace tavrik
