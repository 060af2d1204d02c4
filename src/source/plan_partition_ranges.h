// Partition planning, and record counting, for a file named by a path or an open descriptor, or
// for data behind a caller's reader: open it through the chosen strategy, read it, and release
// everything before returning. All strategies give the same result.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/regular_file.h"
#include "common/result.h"
#include "scanner/csv_summary.h"
#include "source/reader_source.h"
#include "source/record_rule.h"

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

// Where the data comes from.
struct PlanInput {
    enum class Kind { Path, Fd, Reader };
    Kind kind = Kind::Path;
    // Path: passed to the OS byte for byte (no text conversion); a NUL inside is an
    // InvalidInput error.
    std::string_view path;
    // Fd: a descriptor the caller keeps open (it is duplicated, never moved or closed).
    int fd = -1;
    // Reader: `size` bytes that read() delivers, streamed as in the non-mapped modes.
    ReadFn read = nullptr;
    void* context = nullptr;
    uint64_t size = 0;
    PlanConfig config{0, 1048576, SourceMode::Pread}; // the reader uses only scan_buffer_bytes
};

// count 0 gives no ranges without looking at the input. Throws InternalFailure("delimiter must
// not be empty") for an empty delimiter. Every mode opens a file the same way
// (open_regular_file: OS errors with their errno, non-regular files refused) and fails with
// "file changed during planning" when the file is shorter or another size after planning than
// when it was opened; the whole-file mode shows every failure to open, size or map the file as
// "failed to open or map file" (its reason kept). Windowed rejects a window below 64 KiB. Read
// errors pass on unchanged. A CSV rule reads the whole data once (the quotes before a target
// decide where its record ends), split among the rule's threads where the source allows it, and
// an unterminated quoted field fails the plan.
Result<Ranges, IoError> plan_ranges(const PlanInput& input, uint64_t count, const RecordRule& rule);

// What planning checks before it reads, without reading: the configuration (a window of at least
// 64 KiB) and, for a path or descriptor, that it names a regular file, whose status it gives; a
// reader's status is its size alone. Failures as plan_ranges words them in its pread mode.
Result<FileStatus, IoError> check_plan_input(const PlanInput& input);

// The number of records of the input (record ends, plus one for bytes after the last), with the
// opening rules and errors of plan_ranges.
Result<uint64_t, IoError> count_records(const PlanInput& input, const RecordRule& rule);

// The summary of the input's bytes [begin, end) by a CSV rule, with the opening rules and errors
// of plan_ranges; end past the data's size is an Argument error.
Result<CsvSegmentSummary, IoError> summarize_input_segment(const PlanInput& input,
                                                           const RecordRule& rule, uint64_t begin,
                                                           uint64_t end);

// plan_ranges for a path and a delimiter.
Result<Ranges, IoError> plan_partition_ranges(std::string_view path, uint64_t count,
                                              Bytes delimiter, const PlanConfig& config);

} // namespace tavrik
