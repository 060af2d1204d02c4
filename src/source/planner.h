// N-way record-aligned partitioning over any ByteSource. A source that shows its contents whole
// is partitioned in memory; any other is read only around each cut point, so a file of any size
// is planned with one buffer of max(scan_buffer_bytes, pattern length) bytes.
#pragma once

#include <cstdint>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "source/byte_source.h"

namespace tavrik {

// Gives exactly the ranges of find_partition_boundaries_pattern over the source's contents, as
// long as the source does not change during the call. The error, if any, is the one a read_at
// returned, unchanged; no ranges come with it. Throws InternalFailure("delimiter must not be
// empty") for an empty pattern, before touching the source.
Result<Ranges, IoError> plan_partition_boundaries(const ByteSource& source, uint64_t count,
                                                  Bytes pattern, uint64_t scan_buffer_bytes);

} // namespace tavrik
