// bzip2 from a block magic on: each block is re-framed and decoded alone (bzip2_blocks.h), its
// end found at the next marker where it decodes; after an end-of-stream marker the next stream
// follows at the next byte.
#include "compressed/bzip2_point_decoder.h"

#include <cstring>
#include <string>
#include <vector>

#include "compressed/bzip2_blocks.h"
#include "compressed/compressed_error.h"

namespace tavrik {
namespace {

// Keep equal to the constant in bzip2_blocks.cpp (16777216 bits, or 2 MiB): a smaller one here
// could refuse a block that the walk had joined.
constexpr uint64_t kMaxBlockBits = uint64_t{2} << 23;

// Holds one decoded block at a time: read() hands out block_ from taken_ on and calls next_block()
// once it is used up, while bit_ is the position of the marker to handle next. The source is kept
// by reference and must outlive the decoder.
class Bzip2Decoder final : public PointDecoder {
  public:
    Bzip2Decoder(const ByteSource& source, uint64_t bit) : source_(source), bit_(bit) {}

    Result<size_t, IoError> read(std::span<uint8_t> out) override {
        if (out.empty()) return size_t{0};
        // A loop, because next_block() may succeed without giving bytes: on the step to another
        // stream, at the end of the data, or for an empty block.
        while (taken_ == block_.size()) {
            if (done_) return size_t{0};
            auto next = next_block();
            if (!next) return unexpected(std::move(next.error()));
        }
        const size_t n = std::min(out.size(), block_.size() - taken_);
        std::memcpy(out.data(), block_.data() + taken_, n);
        taken_ += n;
        return n;
    }

  private:
    // The 48 bits at bit_, or nullopt past the end of the data.
    Result<std::optional<uint64_t>, IoError> marker_at(uint64_t bit) {
        if (bit + 48 > source_.len() * 8) return std::optional<uint64_t>{};
        // 48 bits that start up to 7 bits into a byte touch at most 7 bytes. Near the end of the
        // source fewer are read and the rest stay 0.
        uint8_t b[7] = {};
        const uint64_t n = std::min<uint64_t>(7, source_.len() - bit / 8);
        auto got = read_fully(source_, bit / 8, std::span<uint8_t>(b, n));
        if (!got) return unexpected(std::move(got.error()));
        uint64_t v = 0;
        for (uint64_t i = 0; i < 48; ++i) {
            const uint64_t at = bit % 8 + i;
            v = (v << 1) | ((b[at / 8] >> (7 - at % 8)) & 1);
        }
        return std::optional<uint64_t>(v);
    }

    // A true result means progress, not data: block_ may still be empty. bit_ moves only once a
    // block has decoded, or in next_stream().
    Result<bool, IoError> next_block() {
        block_.clear();
        taken_ = 0;
        auto m = marker_at(bit_);
        if (!m) return unexpected(std::move(m.error()));
        if (!m.value())
            return unexpected(truncated_data(Format::Bzip2, source_.len(), "inside a stream"));
        if (*m.value() == kBzip2EndMagic) return next_stream();
        if (*m.value() != kBzip2BlockMagic)
            return unexpected(
                corrupt_data(Format::Bzip2, bit_ / 8, "no block magic where a block starts"));
        std::optional<IoError> first_error;
        // Starts past the block's own magic, which would otherwise be found as its end.
        for (uint64_t from = bit_ + 48;;) {
            auto end = next_bzip2_marker(source_, from);
            if (!end) return unexpected(std::move(end.error()));
            if (!end.value() || end.value()->bit - bit_ > kMaxBlockBits) {
                if (first_error) return unexpected(std::move(*first_error));
                return unexpected(truncated_data(Format::Bzip2, source_.len(),
                                                 "inside the block at compressed offset " +
                                                     std::to_string(bit_ / 8)));
            }
            // An attempt that failed may already have added pieces.
            block_.clear();
            auto r =
                decode_bzip2_block(source_, '9', bit_, end.value()->bit, nullptr, [&](Bytes piece) {
                    block_.insert(block_.end(), piece.begin(), piece.end());
                });
            if (r) {
                bit_ = end.value()->bit;
                return true;
            }
            if (r.error().error_kind() != ErrorKind::CorruptData)
                return unexpected(std::move(r.error()));
            // Later failures come from stretching the same block further, so the first one is kept
            // for the report.
            if (!first_error) first_error = std::move(r.error());
            from = end.value()->bit + 1; // the magic was a chance match inside the block
        }
    }

    // Steps over the end marker and the combined CRC, which is not compared here: a decoder opened
    // in mid-stream has not seen the CRCs of the earlier blocks. The next header begins at a whole
    // byte: with the marker at bit 32, (32 + 87) / 8 = 14.
    Result<bool, IoError> next_stream() {
        const uint64_t byte = (bit_ + 48 + 32 + 7) / 8;
        if (byte > source_.len())
            return unexpected(
                truncated_data(Format::Bzip2, source_.len(), "inside the end-of-stream marker"));
        if (byte == source_.len()) {
            done_ = true;
            return true;
        }
        uint8_t h[4] = {};
        const uint64_t n = std::min<uint64_t>(4, source_.len() - byte);
        auto got = read_fully(source_, byte, std::span<uint8_t>(h, n));
        if (!got) return unexpected(std::move(got.error()));
        if (n < 4 || h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9')
            return unexpected(
                corrupt_data(Format::Bzip2, byte, "data after the last stream is not a stream"));
        // The level digit is checked but not kept, since blocks are re-framed at level 9.
        bit_ = byte * 8 + 32;
        return true;
    }

    const ByteSource& source_;
    uint64_t bit_;
    std::vector<uint8_t> block_;
    size_t taken_ = 0;
    bool done_ = false;
};

} // namespace

// Reads nothing yet, so bad data shows up at the first read(). The point must give the bit of a
// block magic or of an end-of-stream marker.
Result<std::unique_ptr<PointDecoder>, IoError> open_bzip2_decoder(const ByteSource& source,
                                                                  const StartPoint& point) {
#if defined(TAVRIK_HAVE_BZIP2)
    return std::unique_ptr<PointDecoder>(new Bzip2Decoder(source, point.compressed_bit_offset));
#else
    (void)source;
    (void)point;
    return unexpected(unsupported_format(Format::Bzip2));
#endif
}

} // namespace tavrik
