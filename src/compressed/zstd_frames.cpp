/*
 * Lists the frames of zstd data by reading only headers. walk_zstd_frames() hops from frame to
 * frame and, within each, from block header to block header, because a frame does not record its
 * compressed size. Skippable frames are passed over and do not appear in the result. Content sizes
 * come from the frame headers; gaps are filled from a seek table at the end of the data, but only
 * if that table agrees with the frames found. The header reads share one buffer, so neighbouring
 * headers usually cost no new read.
 */
#include "compressed/zstd_frames.h"

#include <array>

#include "compressed/compressed_error.h"

namespace tavrik {
namespace {

constexpr uint32_t kFrameMagic = 0xfd2fb528;
constexpr uint32_t kSeekableMagic = 0x8f92eab1;
constexpr uint32_t kSeekTableFrameMagic = 0x184d2a5e;
constexpr size_t kBlockHeaderBytes = 3;
constexpr uint32_t kMaxBlockSize = 128 * 1024;

// Little-endian, for `n` up to 8.
uint64_t le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

ZstdFrameHeader invalid(std::string problem) {
    ZstdFrameHeader h;
    h.status = ZstdFrameHeader::Status::Invalid;
    h.problem = std::move(problem);
    return h;
}

// Small reads of a source through one buffer, for walking headers that lie far apart.
class HeaderReader {
  public:
    explicit HeaderReader(const ByteSource& s) : s_(s) {}
    // Up to n bytes at offset (fewer at the end of the data).
    Result<Bytes, IoError> at(uint64_t offset, size_t n) {
        if (offset < start_ || offset + n > start_ + buf_.size()) {
            // A refill starts at the wanted offset, which suits a walk that moves forward.
            const uint64_t len =
                offset < s_.len() ? std::min<uint64_t>(kSpan, s_.len() - offset) : 0;
            buf_.resize(len);
            auto got = read_fully(s_, offset, buf_);
            if (!got) return unexpected(std::move(got.error()));
            start_ = offset;
        }
        const size_t from = static_cast<size_t>(offset - start_);
        return Bytes(buf_).subspan(from, std::min(n, buf_.size() - from));
    }

  private:
    static constexpr uint64_t kSpan = 1u << 16;
    const ByteSource& s_;
    std::vector<uint8_t> buf_;
    uint64_t start_ = 0;
};

struct SeekEntry {
    uint64_t compressed;
    uint64_t decompressed;
};

// The entries of a seek table at the end of the data, frame by frame, if it has one.
Result<std::vector<SeekEntry>, IoError> seek_table(const ByteSource& source, HeaderReader& r) {
    const uint64_t n = source.len();
    // An empty table already takes 17 bytes: 8 of skippable frame header and 9 of footer.
    if (n < 17) return std::vector<SeekEntry>{};
    auto foot = r.at(n - 9, 9);
    if (!foot) return unexpected(std::move(foot.error()));
    const uint8_t* f = foot.value().data();
    if (foot.value().size() < 9 || le(f + 5, 4) != kSeekableMagic) return std::vector<SeekEntry>{};
    const uint64_t frames = le(f, 4);
    // The top bit of the descriptor byte says that each entry carries a checksum, four more bytes
    // that are skipped below.
    const bool checksums = (f[4] & 0x80) != 0;
    const uint64_t entry = checksums ? 12 : 8;
    // Three frames with checksums give 3 * 12 + 9 = 45 bytes, and the frame header makes 53 to
    // read from the end. A 32-bit frame count cannot overflow this in 64 bits.
    const uint64_t table = frames * entry + 9;
    if (table + 8 > n) return std::vector<SeekEntry>{};
    std::vector<uint8_t> bytes(table + 8);
    auto got = read_fully(source, n - bytes.size(), bytes);
    if (!got) return unexpected(std::move(got.error()));
    // The frame's own size field has to match the size derived from the footer, which guards
    // against a chance match of the footer magic.
    if (le(bytes.data(), 4) != kSeekTableFrameMagic || le(bytes.data() + 4, 4) != table)
        return std::vector<SeekEntry>{};
    std::vector<SeekEntry> entries;
    for (uint64_t i = 0; i < frames; ++i) {
        const uint8_t* e = bytes.data() + 8 + i * entry;
        entries.push_back(SeekEntry{le(e, 4), le(e + 4, 4)});
    }
    return entries;
}

} // namespace

ZstdFrameHeader parse_zstd_frame_header(Bytes data) noexcept {
    // Returned at each point where `data` is too short to go on.
    ZstdFrameHeader need;
    if (data.size() < 4) return need;
    const uint32_t magic = static_cast<uint32_t>(le(data.data(), 4));
    // The low four bits are free, so sixteen magic values mark a skippable frame.
    if ((magic & 0xfffffff0u) == 0x184d2a50u) {
        if (data.size() < 8) return need;
        ZstdFrameHeader h;
        h.status = ZstdFrameHeader::Status::Skippable;
        h.skippable_magic = magic;
        // The size field leaves out the eight bytes of magic and size; the sum is 64-bit and
        // cannot wrap.
        h.skippable_size = 8 + le(data.data() + 4, 4);
        return h;
    }
    if (magic != kFrameMagic) return invalid("not a zstd frame (wrong magic)");
    if (data.size() < 5) return need;
    const uint8_t d = data[4];
    if (d & 0x08) return invalid("reserved frame header bit is set");
    const unsigned fcs_flag = d >> 6;
    const bool single_segment = (d & 0x20) != 0;
    static constexpr std::array<size_t, 4> kDictBytes{0, 1, 2, 4};
    static constexpr std::array<size_t, 4> kFcsBytes{0, 2, 4, 8};
    const size_t dict = kDictBytes[d & 3];
    // Flag 0 means no content size, except in a single-segment frame, where it means a one-byte
    // field.
    const size_t fcs = fcs_flag == 0 && single_segment ? 1 : kFcsBytes[fcs_flag];
    // Magic and descriptor take 5 bytes; the window byte exists only without single segment.
    // Descriptor 0x60 has size flag 1, single segment and no dictionary ID, so the header is 5 + 0
    // + 0 + 2 = 7 bytes.
    const size_t size = 5 + (single_segment ? 0 : 1) + dict + fcs;
    if (data.size() < size) return need;
    ZstdFrameHeader h;
    h.status = ZstdFrameHeader::Status::Header;
    h.size = size;
    h.has_checksum = (d & 0x04) != 0;
    if (fcs > 0) {
        // The content size is the header's last field, so it is located from the end.
        uint64_t v = le(data.data() + size - fcs, fcs);
        // The two-byte form is stored less 256: bytes 00 01 read as 256 and mean 512.
        if (fcs == 2) v += 256;
        h.content_size = v;
    }
    return h;
}

Result<std::vector<ZstdFrame>, IoError> walk_zstd_frames(const ByteSource& source) {
    HeaderReader r(source);
    std::vector<ZstdFrame> frames;
    const uint64_t n = source.len();
    uint64_t offset = 0;
    while (offset < n) {
        // 18 bytes is the longest header: 5, a window byte, 4 of dictionary ID and 8 of content
        // size. A NeedMore status therefore means the data ended.
        auto head = r.at(offset, 18);
        if (!head) return unexpected(std::move(head.error()));
        const ZstdFrameHeader h = parse_zstd_frame_header(head.value());
        switch (h.status) {
        case ZstdFrameHeader::Status::NeedMore:
            return unexpected(truncated_data(Format::Zstd, n, "inside a frame header"));
        case ZstdFrameHeader::Status::Invalid:
            return unexpected(corrupt_data(Format::Zstd, offset, h.problem));
        case ZstdFrameHeader::Status::Skippable:
            if (h.skippable_size > n - offset)
                return unexpected(truncated_data(
                    Format::Zstd, n,
                    "inside the skippable frame at compressed offset " + std::to_string(offset)));
            offset += h.skippable_size;
            // This continues the outer loop, so no ZstdFrame is recorded.
            continue;
        case ZstdFrameHeader::Status::Header:
            break;
        }
        ZstdFrame frame;
        frame.offset = offset;
        frame.content_size = h.content_size;
        uint64_t at = offset + h.size;
        for (bool last = false; !last;) {
            auto b = r.at(at, kBlockHeaderBytes);
            if (!b) return unexpected(std::move(b.error()));
            if (b.value().size() < kBlockHeaderBytes)
                return unexpected(truncated_data(Format::Zstd, n,
                                                 "inside the frame at compressed offset " +
                                                     std::to_string(offset)));
            // Bit 0 marks the last block, two bits give the type and the rest the size: 0x45 is a
            // last block of type 2 with size 8.
            const uint32_t bh = static_cast<uint32_t>(le(b.value().data(), 3));
            last = (bh & 1) != 0;
            const uint32_t type = (bh >> 1) & 3;
            const uint32_t size = bh >> 3;
            if (type == 3) return unexpected(corrupt_data(Format::Zstd, at, "reserved block type"));
            // For type 1 the size is the length after decoding, so it says nothing about the bytes
            // stored here.
            if (size > kMaxBlockSize && type != 1)
                return unexpected(corrupt_data(Format::Zstd, at, "block larger than 128 KiB"));
            // A type 1 block stores a single byte to repeat, whatever its size field says.
            at += kBlockHeaderBytes + (type == 1 ? 1 : size);
            if (at > n)
                return unexpected(truncated_data(Format::Zstd, n,
                                                 "inside the frame at compressed offset " +
                                                     std::to_string(offset)));
        }
        if (h.has_checksum) at += 4;
        if (at > n)
            return unexpected(truncated_data(Format::Zstd, n,
                                             "inside the checksum of the frame at compressed "
                                             "offset " +
                                                 std::to_string(offset)));
        // Runs from the magic through the optional checksum, which makes it comparable with the
        // seek table's compressed size.
        frame.size = at - offset;
        frames.push_back(frame);
        offset = at;
    }
    auto sizes = seek_table(source, r);
    if (!sizes) return unexpected(std::move(sizes.error()));
    const std::vector<SeekEntry>& table = sizes.value();
    // One differing count or size discards the whole table, since its entries could then belong to
    // other frames. The table sits in a skippable frame and so does not upset the count.
    bool consistent = table.size() == frames.size();
    for (size_t i = 0; consistent && i < frames.size(); ++i)
        consistent = table[i].compressed == frames[i].size;
    if (consistent)
        for (size_t i = 0; i < frames.size(); ++i)
            if (!frames[i].content_size) frames[i].content_size = table[i].decompressed;
    return frames;
}

} // namespace tavrik
