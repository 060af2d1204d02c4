// Exactly the decompressed bytes [start, end) of an input, decoded from one start point.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "compressed/compressed_index.h"
#include "compressed/compressed_input.h"
#include "compressed/point_decoder.h"

namespace tavrik {

class RangeReader {
  public:
    // `decompressed_size` is the data's whole size when known (UINT64_MAX otherwise): a range
    // that reaches it decodes on to the end so that the last checks are made.
    RangeReader(OpenedInput input, Format format, StartPoint point, uint64_t decompressed_size,
                uint64_t start, uint64_t end)
        : input_(std::move(input)), format_(format), point_(std::move(point)),
          decompressed_size_(decompressed_size), start_(start), end_(end) {}

    // The next bytes of the range; 0 once it is done. After a failure every call fails again.
    Result<size_t, IoError> read(std::span<uint8_t> out);

  private:
    Result<size_t, IoError> read_on(std::span<uint8_t> out);

    OpenedInput input_;
    Format format_;
    StartPoint point_;
    uint64_t decompressed_size_;
    uint64_t start_;
    uint64_t end_;
    std::unique_ptr<PointDecoder> decoder_;
    uint64_t position_ = 0;
    bool finished_ = false;
    std::unique_ptr<IoError> failure_;
};

} // namespace tavrik
