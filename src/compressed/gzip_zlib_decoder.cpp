// zlib's raw inflate between members whose headers and trailers this library reads itself, so
// that a member can be entered at a deflate block in its middle (inflatePrime supplies the bits
// of the block's first byte that belong to it, inflateSetDictionary the window before it).
#include "compressed/gzip_point_decoder.h"

#if defined(TAVRIK_HAVE_ZLIB)
#include <zlib.h>

#include <string>

#include "common/internal_failure.h"
#include "compressed/compressed_error.h"
#include "compressed/crc32.h"
#include "compressed/gzip_members.h"
#include "compressed/input_buffer.h"
#include "compressed/window_pack.h"

namespace tavrik {
namespace {

class GzipZlibDecoder final : public PointDecoder {
  public:
    explicit GzipZlibDecoder(const ByteSource& source) : in_(source, 0) {
        if (inflateInit2(&z_, -15) != Z_OK) throw InternalFailure("inflateInit2 failed");
    }
    ~GzipZlibDecoder() override { inflateEnd(&z_); }
    GzipZlibDecoder(const GzipZlibDecoder&) = delete;
    GzipZlibDecoder& operator=(const GzipZlibDecoder&) = delete;

    Result<bool, IoError> start(const StartPoint& p) {
        if (p.kind == StartPoint::Kind::Member) {
            in_.seek(p.compressed_offset());
            between_members_ = true;
            return true;
        }
        const uint64_t bit = p.compressed_bit_offset;
        in_.seek(bit / 8);
        member_start_ = bit / 8;
        verify_ = false;
        if (bit % 8 != 0) {
            auto head = in_.peek();
            if (!head) return unexpected(std::move(head.error()));
            if (head.value().empty())
                return unexpected(truncated_data(Format::Gzip, bit / 8, "at a checkpoint"));
            const int k = static_cast<int>(bit % 8);
            inflatePrime(&z_, 8 - k, head.value()[0] >> k);
            in_.consume(1);
        }
        auto window = unpack_window(p.packed_window);
        if (!window) return unexpected(std::move(window.error()));
        if (!window.value().empty() &&
            inflateSetDictionary(&z_, window.value().data(),
                                 static_cast<uInt>(window.value().size())) != Z_OK)
            throw InternalFailure("inflateSetDictionary failed");
        return true;
    }

    Result<size_t, IoError> read(std::span<uint8_t> out) override {
        if (out.empty()) return size_t{0};
        for (;;) {
            if (done_) return size_t{0};
            if (between_members_) {
                auto next = next_gzip_member(in_.source(), in_.offset());
                if (!next) return unexpected(std::move(next.error()));
                if (!next.value()) {
                    done_ = true;
                    return size_t{0};
                }
                member_start_ = in_.offset();
                in_.seek(in_.offset() + next.value()->size);
                inflateReset(&z_);
                verify_ = true;
                crc_ = 0;
                member_size_ = 0;
                between_members_ = false;
            }
            auto avail = in_.peek();
            if (!avail) return unexpected(std::move(avail.error()));
            const Bytes input = avail.value();
            if (input.empty())
                return unexpected(truncated_data(Format::Gzip, in_.offset(),
                                                 "inside the member at compressed offset " +
                                                     std::to_string(member_start_)));
            z_.next_in = const_cast<Bytef*>(input.data());
            z_.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), UINT32_MAX));
            z_.next_out = out.data();
            z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT32_MAX));
            const uInt in_before = z_.avail_in;
            const uInt out_before = z_.avail_out;
            const int ret = inflate(&z_, Z_NO_FLUSH);
            const size_t used = in_before - z_.avail_in;
            const size_t produced = out_before - z_.avail_out;
            in_.consume(used);
            if (verify_) crc_ = crc32_update(crc_, Bytes(out.data(), produced));
            member_size_ += produced;
            if (ret == Z_STREAM_END) {
                auto ok = check_gzip_trailer(in_.source(), in_.offset(), member_start_, crc_,
                                             member_size_, verify_);
                if (!ok) return unexpected(std::move(ok.error()));
                in_.seek(in_.offset() + kGzipTrailerBytes);
                between_members_ = true;
            } else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
                return unexpected(
                    corrupt_data(Format::Gzip, in_.offset(),
                                 z_.msg != nullptr ? z_.msg : "invalid deflate data"));
            } else if (ret == Z_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
                throw InternalFailure("inflate failed");
            }
            if (produced > 0) return produced;
        }
    }

  private:
    InputBuffer in_;
    z_stream z_{};
    bool between_members_ = false;
    bool done_ = false;
    bool verify_ = false;
    uint64_t member_start_ = 0;
    uint32_t crc_ = 0;
    uint64_t member_size_ = 0;
};

} // namespace

Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_zlib_decoder(const ByteSource& source,
                                                                      const StartPoint& point) {
    auto d = std::make_unique<GzipZlibDecoder>(source);
    auto ok = d->start(point);
    if (!ok) return unexpected(std::move(ok.error()));
    return std::unique_ptr<PointDecoder>(std::move(d));
}

} // namespace tavrik
#else
#include "compressed/compressed_error.h"

namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_zlib_decoder(const ByteSource&,
                                                                      const StartPoint&) {
    return unexpected(unsupported_format(Format::Gzip));
}

} // namespace tavrik
#endif
