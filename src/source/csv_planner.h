// Quote-aware partition planning over any ByteSource. Whether a newline ends a record depends
// on every quote before it, so a source that cannot show its contents whole is read once from
// start to end, in order, through one buffer.
#pragma once

#include <cstdint>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/csv_records.h"
#include "source/byte_source.h"

namespace tavrik {

// The ranges of find_csv_partition_boundaries over the source's contents. Errors: a failed read,
// unchanged; "file changed during planning" when the source ends before len(); an unterminated
// quoted field.
Result<Ranges, IoError> plan_csv_partition_boundaries(const ByteSource& source, uint64_t count,
                                                      CsvDialect dialect,
                                                      uint64_t scan_buffer_bytes);

} // namespace tavrik
