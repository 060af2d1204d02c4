// The read interface of the range planner: a file seen as len() bytes, read by offset, and
// possibly shown whole. Implementations differ only in how they reach the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"

namespace tavrik {

class ByteSource {
  public:
    virtual ~ByteSource() = default;

    // Total length in bytes; fixed for the life of every source in the library.
    virtual uint64_t len() const = 0;

    // Copies the bytes from offset on into the start of buf and returns how many. Every
    // implementation promises: the count is at most buf.size() and at most len() - offset; it is
    // 0 for an empty buffer or an offset at or past len(); 0 for a non-empty request inside the
    // source means no more data could be had. Bytes of buf past the count are left untouched.
    virtual Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const = 0;

    // The whole contents, valid while the source lives, when the source can show them at once.
    virtual std::optional<Bytes> as_slice() const = 0;

    bool is_empty() const { return len() == 0; }

  protected:
    ByteSource() = default;
    ByteSource(const ByteSource&) = default;
    ByteSource& operator=(const ByteSource&) = default;
};

// Fills all of buf from offset on, asking again after short reads. A read that brings nothing
// before buf is full means the source ended before its len(): a file that shrank while it was
// planned, "file changed during planning". A read error is passed on unchanged.
Result<uint64_t, IoError> read_fully(const ByteSource& source, uint64_t offset,
                                     std::span<uint8_t> buf);

} // namespace tavrik
