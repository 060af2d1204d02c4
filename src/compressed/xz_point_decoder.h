// xz decoding from a start point of its index through the rest of the data.
#pragma once

#include <memory>

#include "compressed/point_decoder.h"

namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError> open_xz_decoder(const ByteSource& source,
                                                               const StartPoint& point);

} // namespace tavrik
