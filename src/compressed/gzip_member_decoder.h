// The walk through gzip members shared by the decoders built on a raw inflate library: this
// library reads the members' headers and trailers itself (so that a member can be entered at a
// deflate block in its middle), the library only the deflate data between them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/byte_range.h"
#include "compressed/point_decoder.h"

namespace tavrik {

// What one call of a raw inflater did.
struct InflateStep {
    size_t used = 0;     // input bytes taken
    size_t produced = 0; // output bytes written
    bool member_end = false;
    // With member_end: whole bytes taken from the input past the end of the deflate data.
    uint64_t unread_bytes = 0;
    // Why the deflate data is corrupt; nullptr when it is not.
    const char* problem = nullptr;
};

// One raw inflate library's state, decoding the deflate data of one member at a time.
class RawInflater {
  public:
    virtual ~RawInflater() = default;
    // Ready for the deflate data of a new member.
    virtual void reset() = 0;
    // Enters a member at a block: the window before it and the `count` low bits of `bits`, the
    // part of the block's first byte that belongs to it (count 0 when the block starts a byte).
    virtual void enter_block(Bytes window, unsigned bits, unsigned count) = 0;
    // Whether input taken earlier is still held (so an empty input is not yet the end).
    virtual bool holds_input() const = 0;
    virtual InflateStep inflate(Bytes input, std::span<uint8_t> out) = 0;
};

// A gzip decoder from `point` through every member after it, inflating with `inflater`.
Result<std::unique_ptr<PointDecoder>, IoError>
open_gzip_member_decoder(const ByteSource& source, const StartPoint& point,
                         std::unique_ptr<RawInflater> inflater);

} // namespace tavrik
