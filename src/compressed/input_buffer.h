// Compressed bytes read in order from a source through one buffer, as decoders consume them.
#pragma once

#include <cstdint>
#include <memory>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "source/byte_source.h"

namespace tavrik {

class InputBuffer {
  public:
    InputBuffer(const ByteSource& source, uint64_t offset, size_t capacity = 1u << 20)
        : source_(&source), capacity_(capacity), buf_(new uint8_t[capacity]), next_(offset) {}

    // The unconsumed bytes held, reading more when none are; empty at the end of the source.
    Result<Bytes, IoError> peek() {
        if (begin_ == end_) {
            auto filled = fill();
            if (!filled) return unexpected(std::move(filled.error()));
        }
        return Bytes(buf_.get() + begin_, end_ - begin_);
    }
    void consume(size_t n) noexcept {
        begin_ += n;
        next_ += n;
    }
    // The source offset of the next unconsumed byte.
    uint64_t offset() const noexcept { return next_; }
    // Moves to `offset`, keeping what is held when the offset lies in it (the next member of
    // a file of many small ones is usually already read).
    void seek(uint64_t offset) noexcept {
        const uint64_t held_start = next_ - begin_;
        if (offset >= held_start && offset <= held_start + end_) {
            begin_ = static_cast<size_t>(offset - held_start);
        } else {
            begin_ = end_ = 0;
        }
        next_ = offset;
    }
    bool at_end() const noexcept { return begin_ == end_ && next_ >= source_->len(); }
    const ByteSource& source() const noexcept { return *source_; }

  private:
    Result<bool, IoError> fill() {
        begin_ = end_ = 0;
        if (next_ >= source_->len()) return true;
        const uint64_t n = std::min<uint64_t>(capacity_, source_->len() - next_);
        auto got = read_fully(*source_, next_, std::span<uint8_t>(buf_.get(), n));
        if (!got) return unexpected(std::move(got.error()));
        end_ = n;
        return true;
    }

    const ByteSource* source_;
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buf_; // not cleared: only bytes read into it are used
    size_t begin_ = 0;
    size_t end_ = 0;
    uint64_t next_;
};

} // namespace tavrik
