// Joining CRC-32s (gzip's polynomial) of consecutive pieces computed apart, so that threads can
// each checksum their own part of a stream.
#pragma once

#include <cstdint>

namespace tavrik::deflate {

// The CRC-32 of A followed by B, from crc_a = CRC-32(A), crc_b = CRC-32(B) and B's length.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) noexcept;

} // namespace tavrik::deflate
