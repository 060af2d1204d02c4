// Quote-aware partition planning over any ByteSource. Whether a newline ends a record depends
// on every quote before it, so the whole source is read once. A source that can be read from
// several threads at once (a mapping, positional reads) is split among threads, each reading its
// own segment (csv_segments.h); any other is read from start to end, in order, through one
// buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/csv_records.h"
#include "scanner/csv_summary.h"
#include "source/byte_source.h"

namespace tavrik {

// The ranges of find_csv_partition_boundaries over the source's contents, read by up to
// `threads` threads (0: the available cores). Errors: a failed read, unchanged (the first
// segment's, of those that failed); "file changed during planning" when the source ends before
// len(); an unterminated quoted field.
Result<Ranges, IoError> plan_csv_partition_boundaries(const ByteSource& source, uint64_t count,
                                                      CsvDialect dialect,
                                                      uint64_t scan_buffer_bytes,
                                                      unsigned threads = 1);

// The same with the source cut at `splits` (rising, inside (0, len)), each segment read through
// read_at on a thread of its own: the source must allow concurrent reads.
Result<Ranges, IoError> plan_csv_segments(const ByteSource& source, uint64_t count,
                                          CsvDialect dialect, uint64_t scan_buffer_bytes,
                                          std::span<const uint64_t> splits);

// The record count of the source (record ends, plus one for bytes after the last), split among
// up to `threads` threads (0: the available cores) where the source allows it, each counting a
// segment from every state it may begin in. Ends are counted a block at a time, never one by
// one. Errors as plan_csv_partition_boundaries.
Result<uint64_t, IoError> count_csv_source_records(const ByteSource& source, CsvDialect dialect,
                                                   uint64_t scan_buffer_bytes, unsigned threads);

// The summary of the source's bytes [begin, end), read in order through one buffer. Errors: end
// past len() (kind Argument), a failed read, "file changed during planning".
Result<CsvSegmentSummary, IoError> summarize_source_segment(const ByteSource& source,
                                                            CsvDialect dialect, uint64_t begin,
                                                            uint64_t end,
                                                            uint64_t scan_buffer_bytes);

} // namespace tavrik
