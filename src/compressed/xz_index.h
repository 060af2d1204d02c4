// The start points of xz data: one per block, from the index at the end of each stream.
#pragma once

#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"
#include "source/byte_source.h"

namespace tavrik {

Result<CompressedIndex, IoError> build_xz_index(const ByteSource& source);

} // namespace tavrik
