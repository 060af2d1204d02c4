/*
 * Picks the decoder that can start at a given point of compressed data, and works out the point
 * that lies at the very start of that data. Both functions branch on the format. For xz and bzip2
 * the start point comes from reading the source, because decoding a block there needs a setting
 * that is stored only in the stream header.
 */
#include "compressed/point_decoder.h"

#include "compressed/bzip2_point_decoder.h"
#include "compressed/compressed_error.h"
#include "compressed/gzip_point_decoder.h"
#include "compressed/xz_point_decoder.h"
#include "compressed/xz_structure.h"
#include "compressed/zstd_point_decoder.h"

namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError>
open_point_decoder(const ByteSource& source, Format format, const StartPoint& point) {
    // Asked before the switch, so that a format format_supported turns down does not reach its
    // opener.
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

Result<StartPoint, IoError> first_start_point(const ByteSource& source, Format format) {
    StartPoint p;
    if (format == Format::Xz) {
        uint8_t head[kXzStreamHeaderBytes];
        if (source.len() < sizeof head)
            return unexpected(truncated_data(Format::Xz, source.len(), "inside the stream header"));
        auto got = read_fully(source, 0, head);
        if (!got) return unexpected(std::move(got.error()));
        auto check = parse_xz_stream_header(head);
        if (!check) return unexpected(corrupt_data(Format::Xz, 0, check.error()));
        p.kind = StartPoint::Kind::XzBlock;
        // The first block follows the header directly: 12 header bytes put it at bit 96.
        p.compressed_bit_offset = kXzStreamHeaderBytes * 8;
        p.detail = check.value();
    } else if (format == Format::Bzip2) {
        uint8_t head[4];
        if (source.len() < sizeof head)
            return unexpected(
                truncated_data(Format::Bzip2, source.len(), "inside the stream header"));
        auto got = read_fully(source, 0, head);
        if (!got) return unexpected(std::move(got.error()));
        p.kind = StartPoint::Kind::Bzip2Block;
        // Four header bytes are 32 bits. detail keeps the level digit as a character, so level 9
        // is stored as '9' (57).
        p.compressed_bit_offset = 32;
        p.detail = head[3];
    }
    return p;
}

} // namespace tavrik
