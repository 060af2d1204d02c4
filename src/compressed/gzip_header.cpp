/*
 * Parses gzip member headers and trailers, front to back. The parser keeps no state: when the
 * bytes run out it answers NeedMore, and read_gzip_header calls it again from the header's start
 * with a larger buffer, until it has a header, a fault or the end of the source. Faults are placed
 * relative to the header, and the reader turns them into file offsets.
 */
#include "compressed/gzip_header.h"

#include <vector>

#include "compressed/compressed_error.h"
#include "compressed/crc32.h"

namespace tavrik {
namespace {

constexpr uint8_t kFhcrc = 2;
constexpr uint8_t kFextra = 4;
constexpr uint8_t kFname = 8;
constexpr uint8_t kFcomment = 16;
constexpr uint8_t kReservedFlags = 0xe0;
constexpr size_t kFixedBytes = 10;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

GzipHeaderParse invalid(std::string problem, uint64_t at) {
    GzipHeaderParse r;
    r.status = GzipHeaderParse::Status::Invalid;
    r.problem = std::move(problem);
    r.problem_at = at;
    return r;
}

// The BGZF block size in an extra field, if it has the "BC" subfield.
std::optional<uint32_t> bgzf_block_size(Bytes extra) {
    // i never passes extra.size(), so the subtractions cannot wrap. For the bytes 42 43 02 00 1b
    // 00 the length is 2 and the result is 27 + 1 = 28.
    size_t i = 0;
    while (extra.size() - i >= 4) {
        const uint16_t len = le16(&extra[i + 2]);
        if (extra.size() - i - 4 < len) return std::nullopt; // a malformed subfield: not BGZF
        if (extra[i] == 'B' && extra[i + 1] == 'C' && len == 2)
            return static_cast<uint32_t>(le16(&extra[i + 4])) + 1;
        i += 4 + size_t{len};
    }
    return std::nullopt;
}

} // namespace

GzipHeaderParse parse_gzip_header(Bytes data) noexcept {
    GzipHeaderParse need;
    // Each byte is judged as soon as it is present, so a short buffer that is already wrong gives
    // Invalid, not NeedMore.
    if (data.size() >= 1 && data[0] != 0x1f) return invalid("not a gzip member (wrong magic)", 0);
    if (data.size() >= 2 && data[1] != 0x8b) return invalid("not a gzip member (wrong magic)", 1);
    if (data.size() >= 3 && data[2] != 8) return invalid("unknown compression method", 2);
    if (data.size() >= 4 && (data[3] & kReservedFlags) != 0)
        return invalid("reserved header flags are set", 3);
    if (data.size() < kFixedBytes) return need;
    const uint8_t flags = data[3];
    size_t at = kFixedBytes;
    GzipHeader h;
    if (flags & kFextra) {
        if (data.size() - at < 2) return need;
        const size_t xlen = le16(&data[at]);
        at += 2;
        if (data.size() - at < xlen) return need;
        h.bgzf_block_size = bgzf_block_size(data.subspan(at, xlen));
        at += xlen;
    }
    // The name precedes the comment, and each ends with a zero byte that is skipped too.
    for (uint8_t field : {kFname, kFcomment}) {
        if (!(flags & field)) continue;
        while (at < data.size() && data[at] != 0)
            ++at;
        if (at == data.size()) return need;
        ++at;
    }
    if (flags & kFhcrc) {
        if (data.size() - at < 2) return need;
        const uint16_t stored = le16(&data[at]);
        // The stored value is the low 16 bits of the CRC-32 over all header bytes before it,
        // optional fields included.
        if (static_cast<uint16_t>(crc32_of(data.first(at))) != stored)
            return invalid("header checksum mismatch", at);
        at += 2;
    }
    // With at = 18 the least size is 26. walk_bgzf relies on this to move forward and to find
    // ISIZE inside the block.
    if (h.bgzf_block_size && *h.bgzf_block_size < at + kGzipTrailerBytes)
        return invalid("BGZF block size smaller than its header", kFixedBytes);
    h.size = at;
    GzipHeaderParse r;
    r.status = GzipHeaderParse::Status::Header;
    r.header = h;
    return r;
}

Result<GzipHeader, IoError> read_gzip_header(const ByteSource& source, uint64_t offset) {
    const uint64_t available = offset < source.len() ? source.len() - offset : 0;
    std::vector<uint8_t> buf;
    // Tries 512, 2048, 8192 and so on, since optional fields can be long. An offset at or past the
    // end makes available 0, so the first round reports truncation.
    for (uint64_t want = 512;; want *= 4) {
        const uint64_t n = std::min(want, available);
        buf.resize(n);
        auto got = read_fully(source, offset, buf);
        if (!got) return unexpected(std::move(got.error()));
        GzipHeaderParse p = parse_gzip_header(buf);
        if (p.status == GzipHeaderParse::Status::Header) return p.header;
        if (p.status == GzipHeaderParse::Status::Invalid)
            return unexpected(corrupt_data(Format::Gzip, offset + p.problem_at, p.problem));
        if (n == available)
            return unexpected(
                truncated_data(Format::Gzip, offset + available, "inside a member header"));
    }
}

GzipTrailer parse_gzip_trailer(const uint8_t* p) noexcept {
    auto le32 = [](const uint8_t* q) {
        return static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) |
               (static_cast<uint32_t>(q[2]) << 16) | (static_cast<uint32_t>(q[3]) << 24);
    };
    return GzipTrailer{le32(p), le32(p + 4)};
}

} // namespace tavrik
