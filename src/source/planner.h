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

// The bytes plan_partition_boundaries reads first for target t (one of partition_target's) of a
// source of `total` bytes that cannot show itself whole, by a pattern of m >= 1 bytes, when the
// cut before lies at or before t - m; empty when it reads nothing there. A reader that makes
// these reads ahead (in parallel, say) serves the planner's first read at each cut from them.
ByteRange planner_first_read(uint64_t total, uint64_t m, uint64_t t,
                             uint64_t scan_buffer_bytes) noexcept;

} // namespace tavrik
