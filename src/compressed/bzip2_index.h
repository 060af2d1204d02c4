// The start points of bzip2 data: one per block (bzip2_blocks.h).
#pragma once

#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"
#include "source/byte_source.h"

namespace tavrik {

Result<CompressedIndex, IoError> build_bzip2_index(const ByteSource& source, unsigned threads);

} // namespace tavrik
