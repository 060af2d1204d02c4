// Which two bytes of a pattern the pattern search filters its candidates on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrik::detail {

struct Pair {
    size_t lo;  // pattern index of the first filter byte
    size_t gap; // distance to the second, > 0
};

// The rarest byte of pat[0 .. m) and the rarest byte of a different value (or, for a pattern of
// one repeated byte, the byte at the other end). Requires m >= 2.
Pair choose_pair(const uint8_t* pat, size_t m) noexcept;

} // namespace tavrik::detail
