/*
 * Continues a CRC-32 with the implementation picked at build time: ISA-L if present, else zlib,
 * else a table built at compile time. The result of one call can be passed as `crc` to the next,
 * so data may arrive in pieces.
 */
#include "compressed/crc32.h"

#include <array>

#if defined(TAVRIK_HAVE_ISAL)
#include <isa-l/crc.h>
#elif defined(TAVRIK_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace tavrik {

#if defined(TAVRIK_HAVE_ISAL)
uint32_t crc32_update(uint32_t crc, Bytes data) noexcept {
    // ISA-L's folding kernel; it takes a 64-bit length.
    return crc32_gzip_refl(crc, data.data(), data.size());
}
#elif defined(TAVRIK_HAVE_ZLIB)
uint32_t crc32_update(uint32_t crc, Bytes data) noexcept {
    const uint8_t* p = data.data();
    size_t n = data.size();
    // zlib takes an unsigned int length, hence steps of at most 1 GiB. Empty data skips the loop
    // and returns `crc` unchanged.
    while (n > 0) {
        const unsigned step = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
        crc = static_cast<uint32_t>(::crc32(crc, p, step));
        p += step;
        n -= step;
    }
    return crc;
}
#else
namespace {
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kTable = make_table();
} // namespace

uint32_t crc32_update(uint32_t crc, Bytes data) noexcept {
    // Undoes the inversion the previous call ended with; a starting 0 becomes all ones.
    crc = ~crc;
    for (uint8_t b : data)
        crc = kTable[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}
#endif

} // namespace tavrik
