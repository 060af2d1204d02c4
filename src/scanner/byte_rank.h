// How common each byte is in typical text and data: 255 for the most common, 0 for the rarest,
// and every byte has its own rank. The pattern search filters its candidates on the two rarest
// bytes of the pattern by this order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrik::detail {

constexpr std::array<uint8_t, 256> make_byte_ranks() {
    constexpr std::string_view common =
        " e\ntaoinsrhl,dc0u1m.f2p3g\"w5y4b6789v-:_k/=x;'()TSACIMEPNRDLBOHFGWUjqzVKYJXQZ\t\r<>[]{}"
        "#*+&!?|@$%^~`\\";
    std::array<uint8_t, 256> rank{};
    unsigned next = 255;
    for (char c : common)
        rank[static_cast<uint8_t>(c)] = static_cast<uint8_t>(next--);
    rank[0x00] = static_cast<uint8_t>(next--);
    rank[0xFF] = static_cast<uint8_t>(next--);
    // UTF-8 lead and continuation bytes next, then control bytes; 0xFE, which never appears in
    // UTF-8, ranks lowest.
    for (unsigned b = 0x80; b < 0xFE; ++b)
        rank[b] = static_cast<uint8_t>(next--);
    for (unsigned b = 0x01; b < 0x20; ++b)
        if (rank[b] == 0) rank[b] = static_cast<uint8_t>(next--);
    for (unsigned b = 0x20; b < 0x80; ++b)
        if (rank[b] == 0) rank[b] = static_cast<uint8_t>(next--);
    return rank;
}

inline constexpr std::array<uint8_t, 256> kByteRank = make_byte_ranks();

constexpr uint8_t byte_rank(uint8_t b) noexcept {
    return kByteRank[b];
}

} // namespace tavrik::detail
