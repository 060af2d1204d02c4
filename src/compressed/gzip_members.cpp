/*
 * Decides what lies at the borders of gzip members. next_gzip_member sorts the bytes after a
 * member into end of data, zero padding or another header, and check_gzip_trailer compares what
 * was decoded with what the member recorded. Both read the source at explicit offsets and keep no
 * state, so the caller tracks the position between them.
 */
#include "compressed/gzip_members.h"

#include <array>
#include <string>
#include <vector>

#include "compressed/compressed_error.h"

namespace tavrik {
namespace {

Result<bool, IoError> only_zeros_from(const ByteSource& source, uint64_t offset) {
    std::vector<uint8_t> buf(65536);
    while (offset < source.len()) {
        const uint64_t n = std::min<uint64_t>(buf.size(), source.len() - offset);
        auto got = read_fully(source, offset, std::span<uint8_t>(buf.data(), n));
        if (!got) return unexpected(std::move(got.error()));
        for (uint64_t i = 0; i < n; ++i)
            if (buf[i] != 0) return false;
        offset += n;
    }
    return true;
}

} // namespace

Result<std::optional<GzipHeader>, IoError> next_gzip_member(const ByteSource& source,
                                                            uint64_t offset) {
    if (offset >= source.len()) return std::optional<GzipHeader>{};
    uint8_t first = 0;
    auto got = read_fully(source, offset, std::span<uint8_t>(&first, 1));
    if (!got) return unexpected(std::move(got.error()));
    // A gzip header starts with a nonzero byte, so the scan to the end of the source runs only
    // where padding is possible. Zeros followed by anything else fall through to the header check.
    if (first == 0) {
        auto zeros = only_zeros_from(source, offset);
        if (!zeros) return unexpected(std::move(zeros.error()));
        if (zeros.value()) return std::optional<GzipHeader>{};
    }
    auto header = read_gzip_header(source, offset);
    if (!header) {
        // An error at one of the first two bytes, where gzip's magic lies, means that no member
        // starts here. Damage further into a header keeps its own error.
        if (header.error().error_kind() == ErrorKind::CorruptData &&
            header.error().offset() <= offset + 1)
            return unexpected(corrupt_data(Format::Gzip, offset,
                                           "data after the last member is not a gzip member"));
        return unexpected(std::move(header.error()));
    }
    return std::optional<GzipHeader>(header.value());
}

Result<bool, IoError> check_gzip_trailer(const ByteSource& source, uint64_t offset,
                                         uint64_t member_start, uint32_t crc, uint64_t size,
                                         bool verify) {
    std::array<uint8_t, kGzipTrailerBytes> t{};
    // The first test keeps the subtraction in the second from wrapping round when offset is past
    // the end.
    if (source.len() < offset || source.len() - offset < t.size())
        return unexpected(truncated_data(Format::Gzip, source.len(),
                                         "inside the trailer of the member at compressed offset " +
                                             std::to_string(member_start)));
    auto got = read_fully(source, offset, t);
    if (!got) return unexpected(std::move(got.error()));
    // The trailer is read even when it is not compared, so a missing or unreadable one still fails
    // for a member entered at a checkpoint.
    if (!verify) return true;
    const GzipTrailer trailer = parse_gzip_trailer(t.data());
    if (trailer.crc32 != crc)
        return unexpected(corrupt_data(Format::Gzip, offset,
                                       "CRC-32 mismatch in the member at compressed offset " +
                                           std::to_string(member_start)));
    // The trailer stores the size modulo 2^32: a member of 4 GiB + 10 bytes records 10. The field
    // follows the 4-byte CRC-32, hence the error at offset + 4.
    if (trailer.isize != static_cast<uint32_t>(size))
        return unexpected(corrupt_data(Format::Gzip, offset + 4,
                                       "size mismatch in the member at compressed offset " +
                                           std::to_string(member_start)));
    return true;
}

} // namespace tavrik
