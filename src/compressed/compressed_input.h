// A compressed input opened for reading its bytes by offset, and the identity an index saved
// for it is checked against.
#pragma once

#include <cstdint>
#include <memory>

#include "common/io_error.h"
#include "common/result.h"
#include "source/byte_source.h"
#include "source/plan_partition_ranges.h"

namespace tavrik {

struct InputIdentity {
    uint64_t size = 0;
    bool is_file = false; // the rest is known only for a path or a descriptor
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
};

struct OpenedInput {
    std::unique_ptr<ByteSource> source; // positional reads for a file; the caller's reader
    InputIdentity identity;
};

// Opens a path or descriptor as every entry point opens files (regular files only), or wraps
// the caller's reader. Compressed data is read in order, so the source mode does not matter.
Result<OpenedInput, IoError> open_compressed_input(const PlanInput& input);

// The first bytes of the source (up to n), for telling its format.
Result<std::vector<uint8_t>, IoError> read_head(const ByteSource& source, size_t n);

} // namespace tavrik
