// The start points of zstd data: one per frame, found from the frame headers; frames whose
// headers and seek table give no content size are decoded (on `threads` threads) to learn it.
#pragma once

#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"
#include "source/byte_source.h"

namespace tavrik {

Result<CompressedIndex, IoError> build_zstd_index(const ByteSource& source, unsigned threads);

} // namespace tavrik
