// Building the index of a compressed input: its format by the magic (or the one expected), then
// the start points its structure gives.
#pragma once

#include <cstdint>

#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"
#include "compressed/compressed_input.h"

namespace tavrik {

// requested None means "by the magic". Data of no known format is an Argument error
// ("input is not compressed"); another format than the one requested is CorruptData.
Result<CompressedIndex, IoError> build_index(const OpenedInput& input, Format requested,
                                             uint64_t spacing, unsigned threads);

} // namespace tavrik
