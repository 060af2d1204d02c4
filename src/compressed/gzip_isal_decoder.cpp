// ISA-L's raw inflate between members whose headers and trailers this library reads itself.
// A member is entered at a deflate block in its middle by giving the decoder the bits of the
// block's first byte that belong to it (its public read_in / read_in_length fields, which hold
// the bits it has taken from the input but not yet used) and the window before the block.
#include "compressed/gzip_point_decoder.h"

#if defined(TAVRIK_HAVE_ISAL) && defined(TAVRIK_HAVE_ZLIB)
#include <isa-l/igzip_lib.h>

#include "common/internal_failure.h"
#include "compressed/gzip_member_decoder.h"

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

class IsalInflater final : public RawInflater {
  public:
    IsalInflater() : state_(std::make_unique<inflate_state>()) {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
    }

    void reset() override {
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
    }

    void enter_block(Bytes window, unsigned bits, unsigned count) override {
        // isal_inflate_set_dict copies the window; it takes it non-const all the same.
        if (!window.empty() &&
            isal_inflate_set_dict(state_.get(), const_cast<uint8_t*>(window.data()),
                                  static_cast<uint32_t>(window.size())) != ISAL_DECOMP_OK)
            throw InternalFailure("isal_inflate_set_dict failed");
        if (count != 0) {
            state_->read_in = bits;
            state_->read_in_length = static_cast<int32_t>(count);
        }
    }

    bool holds_input() const override {
        return state_->read_in_length != 0 || state_->tmp_in_size != 0;
    }

    InflateStep inflate(Bytes input, std::span<uint8_t> out) override {
        state_->next_in = const_cast<uint8_t*>(input.data());
        state_->avail_in = static_cast<uint32_t>(std::min<size_t>(input.size(), UINT32_MAX));
        state_->next_out = out.data();
        state_->avail_out = static_cast<uint32_t>(std::min<size_t>(out.size(), UINT32_MAX));
        const uint32_t in_before = state_->avail_in;
        const uint32_t out_before = state_->avail_out;
        const int ret = isal_inflate(state_.get());
        InflateStep step;
        step.used = in_before - state_->avail_in;
        step.produced = out_before - state_->avail_out;
        if (ret < 0) {
            step.problem = isal_problem(ret);
        } else if (state_->block_state == ISAL_BLOCK_FINISH) {
            // Whole bytes still buffered in read_in were read past the deflate data.
            step.member_end = true;
            step.unread_bytes = static_cast<uint64_t>(state_->read_in_length / 8);
        }
        return step;
    }

  private:
    std::unique_ptr<inflate_state> state_; // large (tens of KiB): not on the stack
};

} // namespace

Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_isal_decoder(const ByteSource& source,
                                                                      const StartPoint& point) {
    return open_gzip_member_decoder(source, point, std::make_unique<IsalInflater>());
}

} // namespace tavrik
#endif
