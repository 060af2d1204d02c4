/*
 * Picks the gzip decoder at compile time: ISA-L needs zlib in the build too, zlib serves alone,
 * and with neither each call returns an unsupported-format error.
 */
#include "compressed/gzip_point_decoder.h"

#include "compressed/compressed_error.h"

namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_decoder(const ByteSource& source,
                                                                 const StartPoint& point) {
#if defined(TAVRIK_HAVE_ISAL) && defined(TAVRIK_HAVE_ZLIB)
    return open_gzip_isal_decoder(source, point);
#elif defined(TAVRIK_HAVE_ZLIB)
    return open_gzip_zlib_decoder(source, point);
#else
    (void)source;
    (void)point;
    return unexpected(unsupported_format(Format::Gzip));
#endif
}

} // namespace tavrik
