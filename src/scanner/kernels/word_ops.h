// Word-at-a-time helpers shared by the portable kernels and the pattern search's verification.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavrik::detail {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// High bit set in the lowest zero byte of x (bits above it may be set by the borrow).
constexpr uint64_t zero_bytes(uint64_t x) {
    return (x - kOnes) & ~x & kHighs;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

} // namespace tavrik::detail
