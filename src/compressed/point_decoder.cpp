#include "compressed/point_decoder.h"

#include "compressed/bzip2_point_decoder.h"
#include "compressed/compressed_error.h"
#include "compressed/gzip_point_decoder.h"
#include "compressed/xz_point_decoder.h"
#include "compressed/zstd_point_decoder.h"

namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError>
open_point_decoder(const ByteSource& source, Format format, const StartPoint& point) {
    if (!format_supported(format)) return unexpected(unsupported_format(format));
    switch (format) {
    case Format::Gzip:
        return open_gzip_decoder(source, point);
    case Format::Zstd:
        return open_zstd_decoder(source, point);
    case Format::Xz:
        return open_xz_decoder(source, point);
    case Format::Bzip2:
        return open_bzip2_decoder(source, point);
    case Format::None:
        break;
    }
    return unexpected(unsupported_format(format));
}

} // namespace tavrik
