// Decoding a compressed stream that arrives piece by piece (a pipe), through every member,
// frame or stream concatenated in it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compression_format.h"

namespace tavrik {

struct FeedResult {
    size_t used = 0;    // input bytes consumed
    size_t written = 0; // output bytes written
};

class StreamDecoder {
  public:
    virtual ~StreamDecoder() = default;
    // Consumes input and writes output; an empty `in` only drains output still pending.
    // Errors name the stream offset (every byte fed counts).
    virtual Result<FeedResult, IoError> feed(Bytes in, std::span<uint8_t> out) = 0;
    // Whether the stream may end here: after a whole member, frame or stream, nothing pending.
    virtual Result<bool, IoError> finish() = 0;
};

// A decoder of `format`; None passes bytes unchanged. Unsupported formats fail.
Result<std::unique_ptr<StreamDecoder>, IoError> make_stream_decoder(Format format);

// Decides the format by the first bytes fed (up to kFormatMagicBytes, fewer at the end of the
// data: an empty feed ends the decision), then decodes; data of no known format passes
// unchanged.
class AutoStreamDecoder final : public StreamDecoder {
  public:
    Result<FeedResult, IoError> feed(Bytes in, std::span<uint8_t> out) override;
    Result<bool, IoError> finish() override;
    Format format() const noexcept { return format_; }

  private:
    Result<bool, IoError> decide(bool at_end);

    std::vector<uint8_t> head_;
    size_t head_given_ = 0; // bytes of head_ already passed to inner_
    Format format_ = Format::None;
    std::unique_ptr<StreamDecoder> inner_;
};

} // namespace tavrik
