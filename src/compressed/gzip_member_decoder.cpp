/*
 * Turns a start point into a stream of decompressed bytes that runs through member after member
 * until the data ends. start() either leaves the decoder between members or puts the inflater
 * inside one, and has to succeed before the first read(). read() then loops over three steps:
 * finding the next header, inflating, and checking the trailer, with between_members_ telling
 * whether a header is due. Headers and trailers are read from the source at offsets taken from
 * in_, so in_ has to be moved past them with seek.
 */
#include "compressed/gzip_member_decoder.h"

#include <string>

#include "compressed/compressed_error.h"
#include "compressed/crc32.h"
#include "compressed/gzip_members.h"
#include "compressed/input_buffer.h"
#include "compressed/window_pack.h"

namespace tavrik {
namespace {

class GzipMemberDecoder final : public PointDecoder {
  public:
    GzipMemberDecoder(const ByteSource& source, std::unique_ptr<RawInflater> inflater)
        : in_(source, 0), inflater_(std::move(inflater)) {}

    Result<bool, IoError> start(const StartPoint& p) {
        if (p.kind == StartPoint::Kind::Member) {
            in_.seek(p.compressed_offset());
            between_members_ = true;
            return true;
        }
        const uint64_t bit = p.compressed_bit_offset;
        in_.seek(bit / 8);
        member_start_ = bit / 8;
        // The member's bytes before the checkpoint are not decoded here, so its CRC-32 and size
        // cannot be compared. The next member header turns checking on again.
        verify_ = false;
        auto window = unpack_window(p.packed_window);
        if (!window) return unexpected(std::move(window.error()));
        unsigned bits = 0;
        unsigned count = 0;
        if (bit % 8 != 0) {
            auto head = in_.peek();
            if (!head) return unexpected(std::move(head.error()));
            if (head.value().empty())
                return unexpected(truncated_data(Format::Gzip, bit / 8, "at a checkpoint"));
            // Deflate fills each byte from its low bit, so the low k bits still belong to the
            // block before. Bit offset 803 is byte 100 with k = 3: the shift drops 3 bits and
            // leaves count = 5, and inflating goes on at byte 101.
            const unsigned k = static_cast<unsigned>(bit % 8);
            bits = head.value()[0] >> k;
            count = 8 - k;
            in_.consume(1);
        }
        inflater_->enter_block(window.value(), bits, count);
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
                inflater_->reset();
                verify_ = true;
                crc_ = 0;
                member_size_ = 0;
                between_members_ = false;
            }
            auto avail = in_.peek();
            if (!avail) return unexpected(std::move(avail.error()));
            const Bytes input = avail.value();
            if (input.empty() && !inflater_->holds_input()) return truncated_member();
            const InflateStep step = inflater_->inflate(input, out);
            in_.consume(step.used);
            if (step.problem != nullptr)
                return unexpected(corrupt_data(Format::Gzip, in_.offset(), step.problem));
            if (verify_) crc_ = crc32_update(crc_, Bytes(out.data(), step.produced));
            member_size_ += step.produced;
            if (step.member_end) {
                // An inflater may have taken whole bytes beyond the deflate data. With in_ at 1000
                // and 3 unread bytes, the trailer starts at 997; without the subtraction it would
                // be read from the wrong place.
                const uint64_t end = in_.offset() - step.unread_bytes;
                auto ok = check_gzip_trailer(in_.source(), end, member_start_, crc_, member_size_,
                                             verify_);
                if (!ok) return unexpected(std::move(ok.error()));
                in_.seek(end + kGzipTrailerBytes);
                between_members_ = true;
            } else if (step.produced == 0 && step.used == 0 && input.empty()) {
                // Neither input nor output moved and no more input can come, so another turn of
                // the loop would repeat this one forever.
                return truncated_member();
            }
            // Returning 0 means the end of all data, so a step without output, such as an empty
            // member, goes round the loop instead.
            if (step.produced > 0) return step.produced;
        }
    }

  private:
    Unexpected<IoError> truncated_member() const {
        return unexpected(truncated_data(Format::Gzip, in_.offset(),
                                         "inside the member at compressed offset " +
                                             std::to_string(member_start_)));
    }

    InputBuffer in_;
    std::unique_ptr<RawInflater> inflater_;
    bool between_members_ = false;
    bool done_ = false;
    bool verify_ = false;
    uint64_t member_start_ = 0;
    uint32_t crc_ = 0;
    uint64_t member_size_ = 0;
};

} // namespace

Result<std::unique_ptr<PointDecoder>, IoError>
open_gzip_member_decoder(const ByteSource& source, const StartPoint& point,
                         std::unique_ptr<RawInflater> inflater) {
    auto d = std::make_unique<GzipMemberDecoder>(source, std::move(inflater));
    auto ok = d->start(point);
    if (!ok) return unexpected(std::move(ok.error()));
    return std::unique_ptr<PointDecoder>(std::move(d));
}

} // namespace tavrik
