// A ByteSource over a caller's read function: remote objects, stores the library cannot open
// itself. The caller promises len() bytes; a read that ends early is reported by the planner as
// a changed file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "source/byte_source.h"

namespace tavrik {

// The caller's reader, as the public header's ReadFn declares it (the C interface
// checks that the two agree): copies up to length bytes from offset into buffer and returns how
// many, or a negative number on failure (-E for OS error E).
using ReadFn = int64_t (*)(void* context, uint64_t offset, uint8_t* buffer, size_t length);

class ReaderSource final : public ByteSource {
  public:
    ReaderSource(ReadFn read, void* context, uint64_t len) noexcept
        : read_(read), context_(context), len_(len) {}

    uint64_t len() const override { return len_; }
    // One call of the reader per read_at. A negative return -E with 0 < E < 4096 is OS error E;
    // any other negative value is a failure without a number.
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
    std::optional<Bytes> as_slice() const override { return std::nullopt; }

  private:
    ReadFn read_;
    void* context_;
    uint64_t len_;
};

} // namespace tavrik
