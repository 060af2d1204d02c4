// The failures of compressed data, as IoErrors of their own kinds, each naming the compressed
// byte offset where the data stops making sense.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "compressed/compression_format.h"

namespace tavrik {

// "corrupt gzip data at compressed offset N: <what>"
IoError corrupt_data(Format f, uint64_t offset, std::string_view what);

// "truncated gzip data: the stream ends at compressed offset N <where>"
IoError truncated_data(Format f, uint64_t offset, std::string_view where);

// "zstd input needs a build with libzstd; this one reads: gzip" (kind UnsupportedFormat)
IoError unsupported_format(Format f);

// "<what>" with kind StaleIndex.
IoError stale_index(std::string what);

// "stopped by the caller at decompressed offset N" (kind Stopped): a callback that was handed
// decompressed bytes asked to stop.
IoError stopped_by_caller(uint64_t decompressed_offset);

} // namespace tavrik
