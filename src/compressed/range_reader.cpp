/*
 * Delivers a range of decompressed bytes by opening a decoder at a start point, discarding what
 * lies before the range and passing on the rest. read remembers the first failure and read_on does
 * the work. The decoder is opened by the first call that asks for bytes, and from then on
 * position_ is the decompressed offset it has reached.
 */
#include "compressed/range_reader.h"

#include <vector>

#include "compressed/compressed_error.h"

namespace tavrik {

Result<size_t, IoError> RangeReader::read(std::span<uint8_t> out) {
    // Later calls must not reach read_on again: after a failed skip decoder_ is already set, so
    // the skip would not be taken up again.
    if (failure_) return unexpected(IoError(*failure_));
    auto got = read_on(out);
    if (!got) failure_ = std::make_unique<IoError>(got.error());
    return got;
}

Result<size_t, IoError> RangeReader::read_on(std::span<uint8_t> out) {
    if (finished_ || out.empty()) return size_t{0};
    if (decoder_ == nullptr) {
        auto opened = open_point_decoder(*input_.source, format_, point_);
        if (!opened) return unexpected(std::move(opened.error()));
        decoder_ = std::move(opened).value();
        position_ = point_.decompressed_offset;
        std::vector<uint8_t> skip(1u << 16);
        // With a point at 1000 and a start of 70000, full reads take 65536 and then 3464 bytes.
        // The cap on want keeps the first byte of the range from being discarded.
        while (position_ < start_) {
            const uint64_t want = std::min<uint64_t>(skip.size(), start_ - position_);
            auto got = decoder_->read(std::span<uint8_t>(skip.data(), want));
            if (!got) return unexpected(std::move(got.error()));
            // The data ended before the range began. position_ stays below start_, which the code
            // below treats as a read of 0 bytes.
            if (got.value() == 0) break;
            position_ += got.value();
        }
    }
    if (position_ < end_) {
        const uint64_t want = std::min<uint64_t>(out.size(), end_ - position_);
        auto got = position_ < start_ ? Result<size_t, IoError>(size_t{0})
                                      : decoder_->read(out.first(want));
        if (!got) return unexpected(std::move(got.error()));
        if (got.value() > 0) {
            position_ += got.value();
            return got;
        }
        // An end of UINT64_MAX means up to the end of the data, so only a fixed end can be missed.
        if (end_ != UINT64_MAX)
            return unexpected(truncated_data(format_, input_.source->len(),
                                             "after " + std::to_string(position_) +
                                                 " decompressed bytes, before the range's end " +
                                                 std::to_string(end_)));
        finished_ = true; // to the end of the data: every check was made on the way
        return size_t{0};
    }
    // The range is done. One that reaches the end of the data decodes on to the end, so that
    // the last member's trailer (or frame's checksum) is checked before the end is reported.
    if (position_ >= decompressed_size_) {
        // One byte is enough: a decoder returns 0 for a non-empty buffer only once its checks have
        // passed.
        uint8_t extra = 0;
        auto got = decoder_->read(std::span<uint8_t>(&extra, 1));
        if (!got) return unexpected(std::move(got.error()));
        if (got.value() != 0)
            return unexpected(corrupt_data(format_, input_.source->len(),
                                           "the data decompresses to more bytes than its "
                                           "index says"));
    }
    finished_ = true;
    return size_t{0};
}

} // namespace tavrik
