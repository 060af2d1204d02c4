/*
 * Walks the frames of a zstd source and turns them into start points, each pairing a compressed
 * bit offset with the decompressed offset it stands for. Frames that come without a content size
 * are first decoded alone, in parallel, just to count their bytes. A running sum over the sizes in
 * frame order then gives the offsets, so every size must be known before the sum starts.
 */
#include "compressed/zstd_index.h"

#include <vector>

#include "compressed/compressed_error.h"
#include "compressed/parallel_for.h"
#include "compressed/point_decoder.h"
#include "compressed/zstd_frames.h"
#include "source/byte_source.h"

namespace tavrik {
namespace {

// The first `size` bytes of another source, so that one frame decodes alone.
class PrefixSource final : public ByteSource {
  public:
    PrefixSource(const ByteSource& s, uint64_t size) : s_(s), size_(size) {}
    uint64_t len() const override { return size_; }
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
        if (offset >= size_) return uint64_t{0};
        // The test above keeps size_ - offset from wrapping; a read across the end is cut short
        // there.
        return s_.read_at(offset, buf.first(std::min<uint64_t>(buf.size(), size_ - offset)));
    }
    std::optional<Bytes> as_slice() const override { return std::nullopt; }

  private:
    const ByteSource& s_;
    uint64_t size_;
};

// The prefix ends with this frame, so the decoder, which would read on into the next one, stops
// after it.
Result<uint64_t, IoError> decoded_size(const ByteSource& source, const ZstdFrame& frame) {
    const PrefixSource one(source, frame.offset + frame.size);
    StartPoint p;
    p.compressed_bit_offset = frame.offset * 8;
    auto d = open_point_decoder(one, Format::Zstd, p);
    if (!d) return unexpected(std::move(d.error()));
    std::vector<uint8_t> buf(1u << 20);
    uint64_t total = 0;
    for (;;) {
        auto got = d.value()->read(buf);
        if (!got) return unexpected(std::move(got.error()));
        if (got.value() == 0) return total;
        total += got.value();
    }
}

} // namespace

Result<CompressedIndex, IoError> build_zstd_index(const ByteSource& source, unsigned threads) {
    auto walked = walk_zstd_frames(source);
    if (!walked) return unexpected(std::move(walked.error()));
    std::vector<ZstdFrame>& frames = walked.value();
    std::vector<size_t> unknown;
    for (size_t i = 0; i < frames.size(); ++i)
        if (!frames[i].content_size) unknown.push_back(i);
    // The entries of unknown are distinct, so each task writes to a frame of its own and needs no
    // lock.
    auto sized = parallel_for(unknown.size(), threads, [&](size_t k) -> Result<bool, IoError> {
        auto n = decoded_size(source, frames[unknown[k]]);
        if (!n) return unexpected(std::move(n.error()));
        frames[unknown[k]].content_size = n.value();
        return true;
    });
    if (!sized) return unexpected(std::move(sized.error()));
    CompressedIndex index;
    index.format = Format::Zstd;
    uint64_t out = 0;
    for (const ZstdFrame& f : frames) {
        if (*f.content_size > 0 || index.points.empty()) {
            // Start points need rising decompressed offsets. Sizes 0, 10, 0, 5 give points at 0
            // (the empty first frame) and 10 (the last); the second frame also starts at 0 and
            // adds none.
            if (index.points.empty() || out > index.points.back().decompressed_offset) {
                StartPoint p;
                p.compressed_bit_offset = f.offset * 8;
                p.decompressed_offset = out;
                index.points.push_back(std::move(p));
            }
        }
        out += *f.content_size;
    }
    // With no data frames there is still one point, so points.front() exists.
    if (index.points.empty()) index.points.push_back(StartPoint{});
    index.decompressed_size = out;
    index.structure = index.points.size() > 1 ? Structure::Members : Structure::Single;
    return index;
}

} // namespace tavrik
