// Plans and record counts of the decompressed data of an indexed input, by the planner's own
// code over the decompressed bytes: the ranges and counts of the decompressed file. With
// `concurrent` (the compressed source may be read from several threads: a file), CSV rules and
// one-byte delimiters' counts split the data among rule.threads threads at start points, and a
// delimiter's plan reads ahead on those threads the bytes it first reads at each cut.
#pragma once

#include <cstdint>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"
#include "source/byte_source.h"
#include "source/record_rule.h"

namespace tavrik {

Result<Ranges, IoError> plan_decompressed(const CompressedIndex& index,
                                          const ByteSource& compressed, uint64_t count,
                                          const RecordRule& rule, bool concurrent);

Result<uint64_t, IoError> count_decompressed(const CompressedIndex& index,
                                             const ByteSource& compressed, const RecordRule& rule,
                                             bool concurrent);

} // namespace tavrik
