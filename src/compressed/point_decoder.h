// Decompression from one start point of an index to the end of the data, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"
#include "source/byte_source.h"

namespace tavrik {

class PointDecoder {
  public:
    virtual ~PointDecoder() = default;
    // Writes the next decompressed bytes to the start of `out` and returns how many; 0 for a
    // non-empty `out` only at the end of the data, after every check passed. CorruptData or
    // TruncatedData with the compressed offset otherwise.
    virtual Result<size_t, IoError> read(std::span<uint8_t> out) = 0;
};

// A decoder of `format` data in `source` (which must outlive it) from `point` on. Where the
// point is the start of a member, frame or stream, its checksums are verified; unsupported
// formats fail with UnsupportedFormat.
Result<std::unique_ptr<PointDecoder>, IoError>
open_point_decoder(const ByteSource& source, Format format, const StartPoint& point);

// The start point at the very start of `format` data (for xz past the stream header, for bzip2
// past the stream's "BZh" and level digit).
Result<StartPoint, IoError> first_start_point(const ByteSource& source, Format format);

} // namespace tavrik
