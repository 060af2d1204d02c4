// Finds where a deflate block may start inside a stream without decoding what precedes it.
//
// A candidate is a non-final block whose header survives every check a decoder would make:
// for a dynamic-Huffman block, counts in range, a complete code-length code, code lengths that
// decode without overrunning, an end-of-block code, and literal/length and distance codes that
// zlib accepts; for a stored block, LEN equal to the complement of NLEN (pigz's empty
// `00 00 ff ff` blocks among them). A candidate may still be a false one: callers confirm it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrik::deflate {

// The first candidate at a bit offset in [from_bit, to_bit), if any. A stored candidate is given
// as the bit offset three bits before its LEN field, as if the header had no padding. The search
// gives up (nullopt) soon after `cancel`, when given, becomes true.
std::optional<uint64_t> find_block_start(std::span<const uint8_t> data, uint64_t from_bit,
                                         uint64_t to_bit,
                                         const std::atomic<bool>* cancel = nullptr) noexcept;

// Whether a dynamic-Huffman block header that zlib accepts starts at `bit` (final or not).
bool is_dynamic_header(std::span<const uint8_t> data, uint64_t bit) noexcept;

// The offset under which a block start is compared with a candidate: a stored block's header may
// be followed by up to 7 bits of padding, so it is placed three bits before its LEN field.
uint64_t comparable_block_start(std::span<const uint8_t> data, uint64_t bit) noexcept;

} // namespace tavrik::deflate
