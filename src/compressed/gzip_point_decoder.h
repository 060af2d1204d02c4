// gzip decoding from a start point (a member header or a deflate checkpoint) through every
// member after it. ISA-L decodes when the build has it, zlib otherwise.
#pragma once

#include <memory>

#include "compressed/point_decoder.h"

namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_decoder(const ByteSource& source,
                                                                 const StartPoint& point);

// The zlib decoder alone (the reference the ISA-L one is tested against).
Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_zlib_decoder(const ByteSource& source,
                                                                      const StartPoint& point);

// The ISA-L decoder alone (builds with ISA-L and zlib).
Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_isal_decoder(const ByteSource& source,
                                                                      const StartPoint& point);

} // namespace tavrik
