// Building the index of a compressed input: its format by the magic (or the one expected), then
// the start points its structure gives.
#pragma once

#include <cstdint>

#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"
#include "compressed/compressed_input.h"
#include "compressed/deflate/inflate_sink.h"

namespace tavrik {

// requested None means "by the magic". Data of no known format is an Argument error
// ("input is not compressed"); another format than the one requested is CorruptData. Where the
// build decodes the data (gzip other than BGZF), `sink` (may be null) gets every decompressed
// byte in order, and its false stops the build (Stopped); otherwise it gets nothing.
Result<CompressedIndex, IoError> build_index(const OpenedInput& input, Format requested,
                                             uint64_t spacing, unsigned threads,
                                             deflate::InflateSink* sink = nullptr);

} // namespace tavrik
