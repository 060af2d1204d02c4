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
    // A file whose caller did not ask for positional reads (which never fault when another
    // process shortens the file): a pass that needs the whole file at once may map it.
    bool may_map = false;
};

// Opens a path or descriptor as every entry point opens files (regular files only), or wraps
// the caller's reader. Compressed data is read by positional reads in every source mode; the
// mode only says whether the file may be mapped (may_map).
Result<OpenedInput, IoError> open_compressed_input(const PlanInput& input);

// The first bytes of the source (up to n), for telling its format.
Result<std::vector<uint8_t>, IoError> read_head(const ByteSource& source, size_t n);

} // namespace tavrik
