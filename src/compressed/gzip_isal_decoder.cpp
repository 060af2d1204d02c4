// ISA-L's raw inflate between members whose headers and trailers this library reads itself.
// A member is entered at a deflate block in its middle by giving the decoder the bits of the
// block's first byte that belong to it (its public read_in / read_in_length fields, which hold
// the bits it has taken from the input but not yet used) and the window before the block.
#include "compressed/gzip_point_decoder.h"

#if defined(TAVRIK_HAVE_ISAL) && defined(TAVRIK_HAVE_ZLIB)
#include <isa-l/igzip_lib.h>

#include <string>

#include "common/internal_failure.h"
#include "compressed/compressed_error.h"
#include "compressed/crc32.h"
#include "compressed/gzip_members.h"
#include "compressed/input_buffer.h"
#include "compressed/window_pack.h"

namespace tavrik {
namespace {

const char* isal_problem(int ret) {
    switch (ret) {
    case ISAL_INVALID_BLOCK:
        return "invalid deflate block";
    case ISAL_INVALID_SYMBOL:
        return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK:
        return "invalid back-reference distance";
    case ISAL_NEED_DICT:
        return "back-reference before the start of the data";
    default:
        return "invalid deflate data";
    }
}

class GzipIsalDecoder final : public PointDecoder {
  public:
    explicit GzipIsalDecoder(const ByteSource& source)
        : in_(source, 0), state_(std::make_unique<inflate_state>()) {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
    }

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
        auto window = unpack_window(p.packed_window);
        if (!window) return unexpected(std::move(window.error()));
        if (!window.value().empty() &&
            isal_inflate_set_dict(state_.get(), window.value().data(),
                                  static_cast<uint32_t>(window.value().size())) != ISAL_DECOMP_OK)
            throw InternalFailure("isal_inflate_set_dict failed");
        if (bit % 8 != 0) {
            auto head = in_.peek();
            if (!head) return unexpected(std::move(head.error()));
            if (head.value().empty())
                return unexpected(truncated_data(Format::Gzip, bit / 8, "at a checkpoint"));
            const unsigned k = static_cast<unsigned>(bit % 8);
            state_->read_in = head.value()[0] >> k;
            state_->read_in_length = static_cast<int32_t>(8 - k);
            in_.consume(1);
        }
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
                isal_inflate_reset(state_.get());
                state_->crc_flag = ISAL_DEFLATE;
                verify_ = true;
                crc_ = 0;
                member_size_ = 0;
                between_members_ = false;
            }
            auto avail = in_.peek();
            if (!avail) return unexpected(std::move(avail.error()));
            const Bytes input = avail.value();
            if (input.empty() && state_->read_in_length == 0 && state_->tmp_in_size == 0)
                return unexpected(truncated_data(Format::Gzip, in_.offset(),
                                                 "inside the member at compressed offset " +
                                                     std::to_string(member_start_)));
            state_->next_in = const_cast<uint8_t*>(input.data());
            state_->avail_in = static_cast<uint32_t>(std::min<size_t>(input.size(), UINT32_MAX));
            state_->next_out = out.data();
            state_->avail_out = static_cast<uint32_t>(std::min<size_t>(out.size(), UINT32_MAX));
            const uint32_t in_before = state_->avail_in;
            const uint32_t out_before = state_->avail_out;
            const int ret = isal_inflate(state_.get());
            const size_t used = in_before - state_->avail_in;
            const size_t produced = out_before - state_->avail_out;
            in_.consume(used);
            if (ret < 0)
                return unexpected(corrupt_data(Format::Gzip, in_.offset(), isal_problem(ret)));
            if (verify_) crc_ = crc32_update(crc_, Bytes(out.data(), produced));
            member_size_ += produced;
            if (state_->block_state == ISAL_BLOCK_FINISH) {
                // Whole bytes still buffered in read_in were read past the deflate data.
                const uint64_t end =
                    in_.offset() - static_cast<uint64_t>(state_->read_in_length / 8);
                auto ok = check_gzip_trailer(in_.source(), end, member_start_, crc_, member_size_,
                                             verify_);
                if (!ok) return unexpected(std::move(ok.error()));
                in_.seek(end + kGzipTrailerBytes);
                between_members_ = true;
            } else if (produced == 0 && used == 0 && input.empty()) {
                return unexpected(truncated_data(Format::Gzip, in_.offset(),
                                                 "inside the member at compressed offset " +
                                                     std::to_string(member_start_)));
            }
            if (produced > 0) return produced;
        }
    }

  private:
    InputBuffer in_;
    std::unique_ptr<inflate_state> state_; // large (tens of KiB): not on the stack
    bool between_members_ = false;
    bool done_ = false;
    bool verify_ = false;
    uint64_t member_start_ = 0;
    uint32_t crc_ = 0;
    uint64_t member_size_ = 0;
};

} // namespace

Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_isal_decoder(const ByteSource& source,
                                                                      const StartPoint& point) {
    auto d = std::make_unique<GzipIsalDecoder>(source);
    auto ok = d->start(point);
    if (!ok) return unexpected(std::move(ok.error()));
    return std::unique_ptr<PointDecoder>(std::move(d));
}

} // namespace tavrik
#endif
