/*
 * Serves reads at any decompressed offset with one decoder that only moves forward. read_at lets
 * seek place the decoder, opening a new one at a start point or decoding and discarding bytes up
 * to the offset, and then fills the buffer. The decoder and its position are kept between reads,
 * so sequential reads cost no restart. Reads change both without a lock although they are const,
 * so one source serves one thread at a time.
 */
#include "compressed/decompressed_source.h"

#include <vector>

#include "compressed/compressed_error.h"

namespace tavrik {

Result<bool, IoError> DecompressedSource::seek(uint64_t offset) const {
    // With points at 0 and 100 and the decoder at 40, offset 70 goes on, 120 reopens at 100, and
    // 30 reopens at 0.
    const StartPoint& point = index_->point_before(offset);
    // Going on is cheaper than starting again unless a start point lies between.
    if (decoder_ == nullptr || offset < position_ || point.decompressed_offset > position_) {
        auto opened = open_point_decoder(*compressed_, index_->format, point);
        if (!opened) return unexpected(std::move(opened.error()));
        decoder_ = std::move(opened).value();
        position_ = point.decompressed_offset;
    }
    std::vector<uint8_t> skip;
    while (position_ < offset) {
        if (skip.empty()) skip.resize(1u << 16);
        const uint64_t want = std::min<uint64_t>(skip.size(), offset - position_);
        auto got = decoder_->read(std::span<uint8_t>(skip.data(), want));
        if (!got) return unexpected(std::move(got.error()));
        // Early end of data is not reported here: position_ stays short of `offset`, so the loop
        // in read_at does not run and its shortfall check raises the error.
        if (got.value() == 0) break;
        position_ += got.value();
    }
    return true;
}

Result<uint64_t, IoError> DecompressedSource::read_at(uint64_t offset,
                                                      std::span<uint8_t> buf) const {
    if (offset >= len() || buf.empty()) return uint64_t{0};
    const uint64_t n = std::min<uint64_t>(buf.size(), len() - offset);
    auto sought = seek(offset);
    if (!sought) {
        // Drops the decoder after a failure, so the next read opens a fresh one instead of going
        // on from a broken state.
        decoder_.reset();
        return unexpected(std::move(sought.error()));
    }
    uint64_t done = 0;
    while (done < n && position_ == offset + done) {
        auto got = decoder_->read(buf.subspan(done, n - done));
        if (!got) {
            decoder_.reset();
            return unexpected(std::move(got.error()));
        }
        if (got.value() == 0) break;
        done += got.value();
        position_ += got.value();
    }
    if (done < n) {
        decoder_.reset();
        return unexpected(corrupt_data(index_->format, compressed_->len(),
                                       "the data decompresses to fewer bytes than its index "
                                       "says (" +
                                           std::to_string(offset + done) + " of " +
                                           std::to_string(len()) + ")"));
    }
    return n;
}

Result<bool, IoError> DecompressedSource::check_end() const {
    // Checks only when the last read stopped exactly at the end; otherwise it returns true without
    // decoding.
    if (decoder_ == nullptr || position_ != len()) return true;
    // Asking for one byte past the end makes the decoder run on; zero bytes back means the size
    // agrees with the index.
    uint8_t extra = 0;
    auto got = decoder_->read(std::span<uint8_t>(&extra, 1));
    if (!got) return unexpected(std::move(got.error()));
    if (got.value() != 0)
        return unexpected(corrupt_data(index_->format, compressed_->len(),
                                       "the data decompresses to more bytes than its index says"));
    return true;
}

} // namespace tavrik
