// Formats whose decoders are not written yet refuse their data by name.
#include "compressed/bzip2_point_decoder.h"
#include "compressed/compressed_error.h"

namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError> open_bzip2_decoder(const ByteSource&,
                                                                  const StartPoint&) {
    return unexpected(unsupported_format(Format::Bzip2));
}

} // namespace tavrik
