// File offsets [start, end) and the lists the scanner and the planner produce.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrik {

struct ByteRange {
    uint64_t start;
    uint64_t end;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using Ranges = std::vector<ByteRange>;
using Bytes = std::span<const uint8_t>;

} // namespace tavrik
