// Partition planning for a file named by a path or an open descriptor, or for data behind a
// caller's reader: open it through the chosen strategy, plan, and release everything before
// returning. All strategies give the same ranges.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/csv_records.h"
#include "source/reader_source.h"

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
    uint32_t threads = 1; // threads a plan may use: 0 the available cores, 1 the calling thread
};

// path is passed to the OS byte for byte (no text conversion); a NUL inside it is an
// InvalidInput error. count 0 gives no ranges without looking at the path. Throws
// InternalFailure("delimiter must not be empty") for an empty delimiter. Every mode opens the
// file the same way (open_regular_file: OS errors with their errno, non-regular files refused)
// and fails with "file changed during planning" when the file is shorter or another size after
// planning than when it was opened. Windowed rejects a window below 64 KiB. Read errors pass on
// unchanged.
Result<Ranges, IoError> plan_partition_ranges(std::string_view path, uint64_t count,
                                              Bytes delimiter, const PlanConfig& config);

// The same through a descriptor the caller keeps open (it is duplicated, never moved or closed).
Result<Ranges, IoError> plan_partition_ranges_fd(int fd, uint64_t count, Bytes delimiter,
                                                 const PlanConfig& config);

// The same over len bytes that read() delivers, streamed as in the non-mapped modes.
Result<Ranges, IoError> plan_partition_ranges_reader(ReadFn read, void* context, uint64_t len,
                                                     uint64_t count, Bytes delimiter,
                                                     uint64_t scan_buffer_bytes);

// The same with quote-aware CSV records in place of a delimiter. The whole file is read once, in
// order, in every mode (the quotes before a target decide where its record ends); an
// unterminated quoted field fails the plan.
Result<Ranges, IoError> plan_csv_partition_ranges(std::string_view path, uint64_t count,
                                                  CsvDialect dialect, const PlanConfig& config);
Result<Ranges, IoError> plan_csv_partition_ranges_fd(int fd, uint64_t count, CsvDialect dialect,
                                                     const PlanConfig& config);
Result<Ranges, IoError> plan_csv_partition_ranges_reader(ReadFn read, void* context, uint64_t len,
                                                         uint64_t count, CsvDialect dialect,
                                                         uint64_t scan_buffer_bytes);

} // namespace tavrik
