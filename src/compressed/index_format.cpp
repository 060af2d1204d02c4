/*
 * Turns an index or a single checkpoint into a self-checking little-endian byte form and back.
 * Both forms open with a magic, a format version and a CRC-32, go on with fixed fields and share
 * one encoding for points. The encoders write zeros for the checksum and fill it in last; the
 * decoders check the head before parsing a field, then test the values, and last compare them with
 * the input at hand. Encoder and decoder have to agree on the order and width of fields, since
 * nothing in the bytes names them.
 */
#include "compressed/index_format.h"

#include <cstring>
#include <string>

#include "compressed/compressed_error.h"
#include "compressed/crc32.h"

namespace tavrik {
namespace {

constexpr uint8_t kIndexMagic[4] = {'T', 'V', 'K', 'I'};
constexpr uint8_t kCheckpointMagic[4] = {'T', 'V', 'K', 'C'};
// 16 bytes of magic, version, format, structure, CRC-32 and reserved field, then nine 8-byte
// slots, the one for is_file being 1 byte and 7 of padding. The points follow.
constexpr size_t kIndexHeaderBytes = 88;
constexpr size_t kCheckpointHeaderBytes = 32;
// The fixed part of a point: two 8-byte offsets, kind, detail, 2 reserved bytes and a 4-byte
// window length. The window itself comes after it.
constexpr size_t kPointBytes = 24;
// The checksum's offset in both forms: 4 bytes of magic, 2 of version and 2 single bytes come
// before it.
constexpr size_t kCrcField = 8;
constexpr uint32_t kMaxPackedWindow = 65536;

class Writer {
  public:
    void bytes(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) { le(v, 2); }
    void u32(uint32_t v) { le(v, 4); }
    void u64(uint64_t v) { le(v, 8); }
    void zeros(size_t n) { out.insert(out.end(), n, 0); }
    std::vector<uint8_t> out;

  private:
    // Low byte first whatever the host's byte order: 0x1234 with n = 2 becomes 34 12.
    void le(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
};

// A cursor over the bytes. le() and take() do not check the length themselves, so the caller has
// to know that enough is left, from has() or from the header size already checked.
class Reader {
  public:
    explicit Reader(Bytes b) : b_(b) {}
    // Written as a subtraction because at_ stays within the size, while at_ + n could overflow for
    // a large n.
    bool has(size_t n) const { return b_.size() - at_ >= n; }
    uint64_t le(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(b_[at_ + i]) << (8 * i);
        at_ += n;
        return v;
    }
    Bytes take(size_t n) {
        Bytes r = b_.subspan(at_, n);
        at_ += n;
        return r;
    }
    size_t at() const { return at_; }

  private:
    Bytes b_;
    size_t at_ = 0;
};

void write_point(Writer& w, const StartPoint& p) {
    w.u64(p.decompressed_offset);
    w.u64(p.compressed_bit_offset);
    w.u8(static_cast<uint8_t>(p.kind));
    w.u8(p.detail);
    w.zeros(2);
    w.u32(static_cast<uint32_t>(p.packed_window.size()));
    w.bytes(p.packed_window.data(), p.packed_window.size());
}

// One point, or the reason it is malformed.
const char* read_point(Reader& r, StartPoint& p) {
    if (!r.has(kPointBytes)) return "truncated";
    p.decompressed_offset = r.le(8);
    p.compressed_bit_offset = r.le(8);
    const uint64_t kind = r.le(1);
    // Tested before the cast, so that an unknown number never becomes a Kind.
    if (kind > static_cast<uint64_t>(StartPoint::Kind::Bzip2Block)) return "corrupt (point kind)";
    p.kind = static_cast<StartPoint::Kind>(kind);
    p.detail = static_cast<uint8_t>(r.le(1));
    if (r.le(2) != 0) return "corrupt (reserved bytes)";
    const uint64_t w = r.le(4);
    if (w > kMaxPackedWindow) return "corrupt (window size)";
    // The fixed part was covered by the first check; the window's length is known only now and
    // needs its own.
    if (!r.has(w)) return "truncated";
    const Bytes window = r.take(w);
    p.packed_window.assign(window.begin(), window.end());
    if (p.kind != StartPoint::Kind::Deflate && w > 0)
        return "corrupt (a window on a point that has none)";
    return nullptr;
}

// Has to run after the last write: the checksum covers every byte, with its own field still zero.
void seal(std::vector<uint8_t>& out) {
    const uint32_t crc = crc32_of(out);
    for (size_t i = 0; i < 4; ++i)
        out[kCrcField + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Repeats the sum as seal() made it, with the checksum field zeroed, and needs a copy since the
// input is read-only. The bytes must reach past that field, which the header length check before
// the call ensures.
bool crc_matches(Bytes bytes) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    const uint32_t stored = static_cast<uint32_t>(copy[8]) | (uint32_t{copy[9]} << 8) |
                            (uint32_t{copy[10]} << 16) | (uint32_t{copy[11]} << 24);
    std::memset(copy.data() + kCrcField, 0, 4);
    return crc32_of(copy) == stored;
}

bool valid_format(uint64_t f) {
    return f >= static_cast<uint64_t>(Format::Gzip) && f <= static_cast<uint64_t>(Format::Bzip2);
}

// Whether the point's kind belongs to the format and its offsets lie inside the data.
bool point_fits(const StartPoint& p, Format f, uint64_t compressed_size,
                uint64_t decompressed_size) {
    // Equality is allowed, so a point may sit at the very end of the data, as the single point of
    // empty data does.
    if (p.decompressed_offset > decompressed_size) return false;
    // Dividing the bit offset avoids the overflow that multiplying the size by 8 could bring.
    if (p.compressed_bit_offset / 8 > compressed_size) return false;
    switch (p.kind) {
    case StartPoint::Kind::Member:
        return (f == Format::Gzip || f == Format::Zstd) && p.compressed_bit_offset % 8 == 0;
    case StartPoint::Kind::Deflate:
        // Deflate blocks may start at any bit, so there is no byte alignment to demand here; the
        // same holds for bzip2 blocks below.
        return f == Format::Gzip;
    case StartPoint::Kind::XzBlock:
        return f == Format::Xz && p.compressed_bit_offset % 8 == 0;
    case StartPoint::Kind::Bzip2Block:
        // detail holds a digit character here, '1' to '9', not the numbers 1 to 9.
        return f == Format::Bzip2 && p.detail >= '1' && p.detail <= '9';
    }
    return false;
}

IoError refused(const std::string& what, const char* reason) {
    return stale_index(what + " is " + reason);
}

// Checks what both forms begin with: their magic, a whole header, this format version and the
// checksum. `what` names the form in messages; `not_what` refuses a wrong magic.
Result<bool, IoError> check_head(Bytes bytes, const uint8_t (&magic)[4], size_t header_bytes,
                                 const std::string& what, const char* not_what) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), magic, 4) != 0)
        return unexpected(stale_index(std::string(not_what) + " (wrong magic)"));
    if (bytes.size() < header_bytes) return unexpected(refused(what, "truncated"));
    // Compared before the checksum, so that another version is reported as such even if it lays
    // out or sums its bytes differently.
    const uint64_t version = bytes[4] | (uint64_t{bytes[5]} << 8);
    if (version != kIndexFormatVersion)
        return unexpected(stale_index(what + " has format version " + std::to_string(version) +
                                      "; this library reads version " +
                                      std::to_string(kIndexFormatVersion)));
    if (!crc_matches(bytes)) return unexpected(refused(what, "corrupt (checksum)"));
    return true;
}

} // namespace

std::vector<uint8_t> encode_index(const CompressedIndex& index) {
    Writer w;
    w.bytes(kIndexMagic, 4);
    w.u16(kIndexFormatVersion);
    w.u8(static_cast<uint8_t>(index.format));
    w.u8(static_cast<uint8_t>(index.structure));
    // The first zero is the checksum's place until seal() fills it; the second is a reserved field
    // that decode_index requires to be zero.
    w.u32(0);
    w.u32(0);
    w.u64(index.identity.size);
    w.u8(index.identity.is_file ? 1 : 0);
    w.zeros(7);
    // A time before 1970 is negative; the cast keeps its bits, and decode_index casts them back to
    // the same value.
    w.u64(static_cast<uint64_t>(index.identity.mtime_ns));
    w.u64(static_cast<uint64_t>(index.identity.ctime_ns));
    w.u64(index.identity.inode);
    w.u64(index.identity.device);
    w.u64(index.decompressed_size);
    w.u64(index.spacing);
    w.u64(index.points.size());
    for (const StartPoint& p : index.points)
        write_point(w, p);
    seal(w.out);
    // out is a member of w, not a local variable, so without std::move it would be copied.
    return std::move(w.out);
}

Result<CompressedIndex, IoError> decode_index(Bytes bytes, const InputIdentity& identity) {
    auto head = check_head(bytes, kIndexMagic, kIndexHeaderBytes, "index", "not an index");
    if (!head) return unexpected(std::move(head.error()));
    Reader r(bytes);
    r.take(6); // the magic and the version, checked above
    CompressedIndex index;
    const uint64_t format = r.le(1);
    const uint64_t structure = r.le(1);
    r.le(4);
    // The last test also moves the reader over the reserved field. It is skipped only when an
    // earlier test has failed, and then the function returns anyway.
    if (!valid_format(format) || structure > 3 || r.le(4) != 0)
        return unexpected(stale_index("index is corrupt (header)"));
    index.format = static_cast<Format>(format);
    index.structure = static_cast<Structure>(structure);
    index.identity.size = r.le(8);
    index.identity.is_file = r.le(1) != 0;
    r.take(7);
    index.identity.mtime_ns = static_cast<int64_t>(r.le(8));
    index.identity.ctime_ns = static_cast<int64_t>(r.le(8));
    index.identity.inode = r.le(8);
    index.identity.device = r.le(8);
    index.decompressed_size = r.le(8);
    index.spacing = r.le(8);
    const uint64_t count = r.le(8);
    // Each point takes at least 24 bytes, so 240 bytes after the header hold at most 10. Checking
    // this before the resize keeps a false count from causing a huge allocation.
    if (count == 0 || count > (bytes.size() - r.at()) / kPointBytes)
        return unexpected(stale_index("index is corrupt (number of points)"));
    index.points.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        StartPoint& p = index.points[i];
        if (const char* e = read_point(r, p)) return unexpected(refused("index", e));
        // The first point has to be at decompressed offset 0, so every offset has a start point at
        // or before it. Later points must rise strictly in both offsets, which also refuses
        // duplicates.
        const bool rising =
            i == 0 ? p.decompressed_offset == 0
                   : p.decompressed_offset > index.points[i - 1].decompressed_offset &&
                         p.compressed_bit_offset > index.points[i - 1].compressed_bit_offset;
        if (!rising || !point_fits(p, index.format, index.identity.size, index.decompressed_size))
            return unexpected(stale_index("index is corrupt (point " + std::to_string(i) + ")"));
    }
    if (r.at() != bytes.size())
        return unexpected(stale_index("index is corrupt (bytes past its end)"));
    const InputIdentity& a = index.identity;
    const InputIdentity& b = identity;
    // The first difference found names the reason. Once the kinds are equal, !a.is_file means both
    // are readers, and the comparison ends there with size and kind alone; times, inode and device
    // count only for files.
    const char* differs = a.size != b.size           ? "size"
                          : a.is_file != b.is_file   ? "kind (file or reader)"
                          : !a.is_file               ? nullptr
                          : a.mtime_ns != b.mtime_ns ? "mtime"
                          : a.ctime_ns != b.ctime_ns ? "ctime"
                          : a.inode != b.inode       ? "inode"
                          : a.device != b.device     ? "device"
                                                     : nullptr;
    if (differs != nullptr)
        return unexpected(stale_index(std::string("index is stale: the input's ") + differs +
                                      " differs from the one it was built for"));
    return index;
}

// Uses the same first 16 bytes as an index, with a zero where the structure would be, then the two
// sizes and exactly one point.
std::vector<uint8_t> encode_checkpoint(const Checkpoint& c) {
    Writer w;
    w.bytes(kCheckpointMagic, 4);
    w.u16(kIndexFormatVersion);
    w.u8(static_cast<uint8_t>(c.format));
    w.u8(0);
    w.u32(0);
    w.u32(0);
    w.u64(c.compressed_size);
    w.u64(c.decompressed_size);
    write_point(w, c.point);
    seal(w.out);
    return std::move(w.out);
}

Result<Checkpoint, IoError> decode_checkpoint(Bytes bytes, uint64_t compressed_size) {
    auto head = check_head(bytes, kCheckpointMagic, kCheckpointHeaderBytes, "checkpoint",
                           "not a checkpoint");
    if (!head) return unexpected(std::move(head.error()));
    Reader r(bytes);
    r.take(6); // the magic and the version, checked above
    Checkpoint c;
    const uint64_t format = r.le(1);
    const uint64_t zero = r.le(1);
    r.le(4); // the CRC-32, checked above
    if (!valid_format(format) || zero != 0 || r.le(4) != 0)
        return unexpected(stale_index("checkpoint is corrupt (header)"));
    c.format = static_cast<Format>(format);
    c.compressed_size = r.le(8);
    c.decompressed_size = r.le(8);
    if (const char* e = read_point(r, c.point)) return unexpected(refused("checkpoint", e));
    // The read position must be at the end, since one point is all that may follow the header.
    if (r.at() != bytes.size() ||
        !point_fits(c.point, c.format, c.compressed_size, c.decompressed_size))
        return unexpected(stale_index("checkpoint is corrupt (its point)"));
    // Compared after the tests for damage, so a mismatch here means an intact checkpoint for an
    // input of another size.
    if (c.compressed_size != compressed_size)
        return unexpected(stale_index("checkpoint is stale: it was made for an input of " +
                                      std::to_string(c.compressed_size) + " bytes, not " +
                                      std::to_string(compressed_size)));
    return c;
}

} // namespace tavrik
