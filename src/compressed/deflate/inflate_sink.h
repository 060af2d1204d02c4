// Where a decoder hands on the bytes it decompressed, in order.
#pragma once

#include <cstdint>
#include <span>

namespace tavrik::deflate {

class InflateSink {
  public:
    virtual ~InflateSink() = default;
    // The decompressed bytes at `offset` of the decompressed stream; calls come from one thread,
    // in order, each piece following the last. False stops the decoding.
    virtual bool write(uint64_t offset, std::span<const uint8_t> bytes) = 0;
};

} // namespace tavrik::deflate
