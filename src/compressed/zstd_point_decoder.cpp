// libzstd's streaming decoder from a frame's first byte: it reads on through every frame after
// it (skippable ones included) and checks each frame's content size and checksum.
#include "compressed/zstd_point_decoder.h"

#if defined(TAVRIK_HAVE_ZSTD)
#include <zstd.h>

#include <string>

#include "common/internal_failure.h"
#include "compressed/compressed_error.h"
#include "compressed/input_buffer.h"

namespace tavrik {
namespace {

// Between calls in_frame_ tells whether the input so far ends inside a frame. That is what
// separates a clean end of data from a truncated one.
class ZstdDecoder final : public PointDecoder {
  public:
    ZstdDecoder(const ByteSource& source, uint64_t offset)
        : in_(source, offset), frame_start_(offset), d_(ZSTD_createDStream()) {
        // The destructor does not run after this throw, and with a null stream there is nothing to
        // free.
        if (d_ == nullptr) throw std::bad_alloc();
        ZSTD_initDStream(d_);
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    Result<size_t, IoError> read(std::span<uint8_t> out) override {
        // Zero also means the end of the data, so a caller that wants to see the end must pass a
        // non-empty buffer.
        if (out.empty()) return size_t{0};
        for (;;) {
            auto avail = in_.peek();
            if (!avail) return unexpected(std::move(avail.error()));
            const Bytes input = avail.value();
            ZSTD_inBuffer ib{input.data(), input.size(), 0};
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            if (input.empty()) {
                // Output may still be held inside the decoder.
                const size_t ret = ZSTD_decompressStream(d_, &ob, &ib);
                if (ZSTD_isError(ret))
                    return unexpected(
                        corrupt_data(Format::Zstd, in_.offset(), ZSTD_getErrorName(ret)));
                if (ob.pos > 0) return ob.pos;
                // No input, nothing held back and no open frame: the data ended on a frame
                // boundary.
                if (!in_frame_) return size_t{0};
                return unexpected(truncated_data(Format::Zstd, in_.offset(),
                                                 "inside the frame at compressed offset " +
                                                     std::to_string(frame_start_)));
            }
            // The last call finished a frame, or none has begun, so the next unread byte starts
            // one. Kept for the truncation message.
            if (!in_frame_) frame_start_ = in_.offset();
            const size_t ret = ZSTD_decompressStream(d_, &ob, &ib);
            in_.consume(ib.pos);
            if (ZSTD_isError(ret))
                return unexpected(corrupt_data(Format::Zstd, in_.offset(), ZSTD_getErrorName(ret)));
            // libzstd returns 0 once a frame is fully decoded and flushed; other values that are
            // not errors mean it expects more.
            in_frame_ = ret != 0;
            // Input can be used up without giving output, as with a header. Returning 0 then would
            // look like the end, so the loop goes on.
            if (ob.pos > 0) return ob.pos;
        }
    }

  private:
    InputBuffer in_;
    uint64_t frame_start_;
    bool in_frame_ = false;
    ZSTD_DStream* d_;
};

} // namespace

Result<std::unique_ptr<PointDecoder>, IoError> open_zstd_decoder(const ByteSource& source,
                                                                 const StartPoint& point) {
    return std::unique_ptr<PointDecoder>(new ZstdDecoder(source, point.compressed_offset()));
}

} // namespace tavrik
#else
#include "compressed/compressed_error.h"

namespace tavrik {

// Same signature as the libzstd version, so callers build unchanged and get the unsupported format
// as an ordinary error.
Result<std::unique_ptr<PointDecoder>, IoError> open_zstd_decoder(const ByteSource&,
                                                                 const StartPoint&) {
    return unexpected(unsupported_format(Format::Zstd));
}

} // namespace tavrik
#endif
