// Decoding tables for the prefix codes of deflate (RFC 1951, 3.2.2): one lookup of the next
// `primary` bits of the stream gives a symbol, or points at a second-level table for longer
// codewords. Entries carry what the decoder needs without another lookup: a literal's byte, a
// length's or distance's base and extra-bit count, or the end of the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrik::deflate {

// An entry: bits 0-3 the bits of the codeword at this level, bits 4-7 flags, bits 8-15 the
// extra bits after the codeword (for a subtable pointer: its index bits), bits 16-31 the value
// (literal byte, base length or distance, or subtable offset).
namespace entry {
inline constexpr uint32_t kLiteral = 0x10;
inline constexpr uint32_t kSubtable = 0x20;
inline constexpr uint32_t kEndOfBlock = 0x40;
inline constexpr uint32_t kInvalid = 0x80;

inline constexpr unsigned code_bits(uint32_t e) noexcept {
    return e & 15u;
}
inline constexpr unsigned extra_bits(uint32_t e) noexcept {
    return (e >> 8) & 0xffu;
}
inline constexpr unsigned value(uint32_t e) noexcept {
    return e >> 16;
}
} // namespace entry

enum class CodeKind : uint8_t { CodeLengths, LiteralLength, Distance };

inline constexpr unsigned kLiteralLengthBits = 10;     // first-level bits of most codes
inline constexpr unsigned kWideLiteralLengthBits = 12; // of codes with many short literals
inline constexpr unsigned kDistanceBits = 8;
inline constexpr unsigned kCodeLengthBits = 7;
inline constexpr unsigned kMaxCodeBits = 15;

// Second-level tables hold at most 2^(15 - primary) entries each, one per codeword longer than
// the primary bits at most.
inline constexpr size_t kLiteralLengthTableSize = (1u << kWideLiteralLengthBits) + 288u * 32u;
inline constexpr size_t kDistanceTableSize = (1u << kDistanceBits) + 32u * 128u;
inline constexpr size_t kCodeLengthTableSize = 1u << kCodeLengthBits;

// Whether the code lengths form a prefix code that zlib accepts: never over-subscribed, and
// complete unless it holds a single codeword of one bit (or, for literal/length and distance
// codes, no codeword at all). Code-length codes must be complete.
bool is_acceptable_code(const uint8_t* lengths, unsigned count, CodeKind kind) noexcept;

// Fills `table` (of the kind's size) for lengths[0..count). The code must be acceptable.
// Bit patterns that no codeword covers decode as kInvalid. A literal/length table is looked up
// by `literal_bits` first-level bits (kLiteralLengthBits or kWideLiteralLengthBits).
void build_table(const uint8_t* lengths, unsigned count, CodeKind kind, uint32_t* table,
                 unsigned literal_bits = kLiteralLengthBits) noexcept;

// The first-level bits that decode a literal/length code fastest: wide where so many literals
// have short codewords (high-entropy bytes) that most pairs of them fit in one lookup.
unsigned literal_bits_for(const uint8_t* lengths) noexcept;

// The tables of the fixed code (RFC 1951, 3.2.6), built once.
const uint32_t* fixed_literal_length_table() noexcept;
const uint32_t* fixed_distance_table() noexcept;

} // namespace tavrik::deflate
