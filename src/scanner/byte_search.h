// Exact search primitives over a read-only slice. Neither allocates, keeps state or fails, and
// neither reads a byte outside the slice it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_range.h"

namespace tavrik {

inline constexpr size_t npos = static_cast<size_t>(-1);

// Index of the first byte equal to d, or npos.
size_t find_byte_in_slice(Bytes slice, uint8_t d) noexcept;

// Index of the first occurrence of pattern in haystack, or npos. An empty pattern is never
// found, not even in an empty haystack.
size_t find_pattern_in_slice(Bytes haystack, Bytes pattern) noexcept;

namespace detail {
// The portable kernel: eight bytes per step with the has-zero-byte word test.
size_t find_byte_word(const uint8_t* p, size_t n, uint8_t d) noexcept;
} // namespace detail

} // namespace tavrik
