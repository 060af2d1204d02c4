/*
 * Reads the framing of xz data without decompressing it. walk_xz_blocks() goes from the end of the
 * source towards its start: each footer gives the index size, the index gives the block sizes, and
 * their sum locates the stream header, before which the previous stream ends. parse_xz_index()
 * validates a complete index, while xz_index_size() measures one met from the front, when its
 * length is not yet known. Both rely on the same integer reader and four-byte rounding.
 */
#include "compressed/xz_structure.h"

#include <array>
#include <cstring>

#include "compressed/compressed_error.h"
#include "compressed/crc32.h"

namespace tavrik {
namespace {

constexpr uint8_t kHeaderMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
constexpr uint8_t kFooterMagic[2] = {'Y', 'Z'};
constexpr size_t kFooterBytes = 12;
constexpr uint64_t kMaxVarint = UINT64_MAX / 2; // xz's integers are at most 63 bits

// The bytes are widened before shifting, since a promoted int could overflow at the shift by 24.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
           (uint32_t{p[3]} << 24);
}

// A multibyte integer at data[at]; advances `at`. nullopt when it runs past the data or
// is malformed.
std::optional<uint64_t> varint(Bytes data, size_t& at) {
    uint64_t v = 0;
    // Nine bytes of seven bits make the 63-bit limit.
    for (unsigned i = 0; i < 9; ++i) {
        if (at >= data.size()) return std::nullopt;
        const uint8_t b = data[at++];
        // The low group comes first: 0x80 0x01 gives 0 + (1 << 7) = 128.
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            if (b == 0 && i > 0) return std::nullopt; // not the shortest form
            return v;
        }
    }
    return std::nullopt;
}

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
uint64_t round4(uint64_t v) {
    return (v + 3) & ~uint64_t{3};
}

} // namespace

std::optional<uint8_t> xz_check_type(const uint8_t* flags) noexcept {
    // The first byte and the upper half of the second are reserved and must be zero, so a returned
    // type lies in 0 to 15.
    if (flags[0] != 0 || (flags[1] & 0xf0) != 0) return std::nullopt;
    return flags[1];
}

size_t xz_check_size(uint8_t check) noexcept {
    static constexpr std::array<uint8_t, 16> kSizes{0,  4,  4,  4,  8,  8,  8,  16,
                                                    16, 16, 32, 32, 32, 64, 64, 64};
    return kSizes[check & 15];
}

Result<uint8_t, std::string> parse_xz_stream_header(const uint8_t* p) noexcept {
    if (std::memcmp(p, kHeaderMagic, 6) != 0)
        return unexpected(std::string("not an xz stream header"));
    const auto check = xz_check_type(p + 6);
    if (!check) return unexpected(std::string("unsupported stream flags"));
    // The checksum covers just the two flag bytes, not the magic.
    if (crc32_of(Bytes(p + 6, 2)) != le32(p + 8))
        return unexpected(std::string("stream header checksum mismatch"));
    return *check;
}

Result<std::optional<uint64_t>, std::string> xz_index_size(Bytes data) {
    if (data.empty()) return std::optional<uint64_t>{};
    if (data[0] != 0) return unexpected(std::string("not an index"));
    size_t at = 1;
    const auto count = varint(data, at);
    if (!count) return std::optional<uint64_t>{};
    // Each record is two integers. Doubling cannot overflow, as the count has at most 63 bits.
    for (uint64_t i = 0; i < 2 * *count; ++i)
        if (!varint(data, at)) return std::optional<uint64_t>{};
    // `at` counts from the indicator byte, so padding and the four-byte CRC-32 complete the size:
    // 5 bytes read give 8 + 4 = 12. The result may exceed data.size(), and the caller has to check
    // that the rest is there.
    return std::optional<uint64_t>(round4(at) + 4);
}

Result<std::vector<XzIndexRecord>, std::string> parse_xz_index(Bytes data) {
    // Eight bytes is the smallest index: indicator, a zero count, two bytes of padding and the
    // CRC-32.
    if (data.size() < 8 || data.size() % 4 != 0 || data[0] != 0)
        return unexpected(std::string("malformed index"));
    if (crc32_of(data.first(data.size() - 4)) != le32(data.data() + data.size() - 4))
        return unexpected(std::string("index checksum mismatch"));
    size_t at = 1;
    const auto count = varint(data, at);
    // A record takes at least two bytes, so a count above the byte count cannot be genuine and is
    // refused before the loop.
    if (!count || *count > data.size()) return unexpected(std::string("malformed index"));
    std::vector<XzIndexRecord> records;
    for (uint64_t i = 0; i < *count; ++i) {
        const auto unpadded = varint(data, at);
        const auto size = varint(data, at);
        if (!unpadded || !size || *unpadded < 5 || *unpadded > kMaxVarint || *size > kMaxVarint)
            return unexpected(std::string("malformed index record"));
        records.push_back({*unpadded, *size});
    }
    // The integers are read from all of `data`, so records that ran on into the checksum are
    // caught only here.
    if (at > data.size() - 4) return unexpected(std::string("malformed index"));
    for (; at < data.size() - 4; ++at)
        if (data[at] != 0) return unexpected(std::string("index padding is not zero"));
    return records;
}

Result<std::vector<XzBlockEntry>, IoError> walk_xz_blocks(const ByteSource& source) {
    // Kept per stream because streams are found in reverse while the blocks within each are in
    // forward order.
    std::vector<std::vector<XzBlockEntry>> streams; // last stream first
    uint64_t pos = source.len();
    if (pos % 4 != 0) // streams and their padding come in multiples of 4 bytes
        return unexpected(truncated_data(Format::Xz, pos, "inside a stream"));
    // `pos` is the end of the part not yet walked. It stays a multiple of four, as padding,
    // footer, index, rounded blocks and header all are.
    while (pos > 0) {
        // Stream padding: zero bytes in groups of four.
        std::array<uint8_t, kFooterBytes> foot{};
        for (;;) {
            // Room for a header and a footer is required on each pass, which also keeps the
            // subtractions below from wrapping.
            if (pos < kFooterBytes + kXzStreamHeaderBytes)
                return unexpected(truncated_data(Format::Xz, pos, "before a whole stream"));
            auto got = read_fully(source, pos - 4, std::span<uint8_t>(foot.data(), 4));
            if (!got) return unexpected(std::move(got.error()));
            // A footer ends in its magic, so its last four bytes are not all zero and cannot be
            // mistaken for padding.
            if (le32(foot.data()) != 0) break;
            pos -= 4;
        }
        const uint64_t footer = pos - kFooterBytes;
        auto got = read_fully(source, footer, foot);
        if (!got) return unexpected(std::move(got.error()));
        if (std::memcmp(foot.data() + 10, kFooterMagic, 2) != 0) {
            if (pos == source.len()) // the data stops before its last stream's footer
                return unexpected(
                    truncated_data(Format::Xz, pos, "before the last stream's footer"));
            return unexpected(corrupt_data(Format::Xz, footer, "no stream footer where one ends"));
        }
        // The footer holds its CRC-32 at 0, the index size at 4, the flags at 8 and the magic at
        // 10; the checksum covers the size and flags.
        if (crc32_of(Bytes(foot.data() + 4, 6)) != le32(foot.data()))
            return unexpected(corrupt_data(Format::Xz, footer, "stream footer checksum mismatch"));
        const auto check = xz_check_type(foot.data() + 8);
        if (!check) return unexpected(corrupt_data(Format::Xz, footer, "unsupported stream flags"));
        // The field stores the size in four-byte units less one: 1 means 8 bytes. The 64-bit
        // arithmetic keeps the largest value from wrapping.
        const uint64_t index_size = (uint64_t{le32(foot.data() + 4)} + 1) * 4;
        if (index_size > footer - kXzStreamHeaderBytes)
            return unexpected(corrupt_data(Format::Xz, footer, "index larger than the stream"));
        const uint64_t index_start = footer - index_size;
        std::vector<uint8_t> index(index_size);
        got = read_fully(source, index_start, index);
        if (!got) return unexpected(std::move(got.error()));
        auto records = parse_xz_index(index);
        if (!records) return unexpected(corrupt_data(Format::Xz, index_start, records.error()));
        uint64_t blocks = 0;
        for (const XzIndexRecord& r : records.value()) {
            blocks += round4(r.unpadded_size);
            // Testing after each addition stops the sum before it can grow far enough to wrap.
            if (blocks > index_start)
                return unexpected(
                    corrupt_data(Format::Xz, index_start, "index larger than the stream"));
        }
        if (index_start - blocks < kXzStreamHeaderBytes)
            return unexpected(
                corrupt_data(Format::Xz, index_start, "index larger than the stream"));
        const uint64_t start = index_start - blocks - kXzStreamHeaderBytes;
        std::array<uint8_t, kXzStreamHeaderBytes> head{};
        got = read_fully(source, start, head);
        if (!got) return unexpected(std::move(got.error()));
        auto header_check = parse_xz_stream_header(head.data());
        if (!header_check) return unexpected(corrupt_data(Format::Xz, start, header_check.error()));
        if (header_check.value() != *check)
            return unexpected(corrupt_data(Format::Xz, footer, "stream header and footer differ"));
        std::vector<XzBlockEntry> entries;
        // With a header at 0 and a first block of 61 unpadded bytes, the blocks start at 12 and 12
        // + 64 = 76.
        uint64_t at = start + kXzStreamHeaderBytes;
        for (const XzIndexRecord& r : records.value()) {
            entries.push_back({at, r.decompressed_size, *check});
            at += round4(r.unpadded_size);
        }
        streams.push_back(std::move(entries));
        pos = start;
    }
    std::vector<XzBlockEntry> all;
    for (auto it = streams.rbegin(); it != streams.rend(); ++it)
        all.insert(all.end(), it->begin(), it->end());
    return all;
}

} // namespace tavrik
