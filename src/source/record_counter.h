// Counting the records of any ByteSource in one reading: its record ends, plus one for the bytes
// after the last end (a last record without its newline counts, as a record).
#pragma once

#include <cstdint>

#include "common/io_error.h"
#include "common/result.h"
#include "source/byte_source.h"
#include "source/record_rule.h"

namespace tavrik {

// A CSV rule's count is split among the rule's threads where the source allows it (as planning
// is), and counts a block's ends at once. Errors: a failed read, unchanged; "file changed during
// planning" when the source ends before len(); an unterminated quoted field.
Result<uint64_t, IoError> count_source_records(const ByteSource& source, const RecordRule& rule,
                                               uint64_t scan_buffer_bytes);

} // namespace tavrik
