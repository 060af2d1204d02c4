#include "compressed/deflate/crc32_combine.h"

#include <array>
#include <cstddef>

namespace tavrik::deflate {

namespace {

// CRC-32 arithmetic on polynomials over GF(2) modulo its generator, in the reflected form the
// checksum uses (bit 31 holds x^0). Appending n zero bytes to a message multiplies its CRC
// register by x^(8n); so the CRC of A then B is CRC(A) * x^(8 |B|) + CRC(B).
constexpr uint32_t kPolynomial = 0xedb88320u;

constexpr uint32_t multiply(uint32_t a, uint32_t b) noexcept {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1u) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the generator, for k = 0..63.
constexpr std::array<uint32_t, 64> make_powers() noexcept {
    std::array<uint32_t, 64> p{};
    p[0] = 1u << 30; // x^1
    for (std::size_t k = 1; k < p.size(); ++k)
        p[k] = multiply(p[k - 1], p[k - 1]);
    return p;
}
constexpr std::array<uint32_t, 64> kPowers = make_powers();

} // namespace

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) noexcept {
    uint32_t shift = 1u << 31; // x^0
    // x^(8n) = product of x^(2^k) over the set bits k of 8n.
    for (unsigned k = 3; length_b != 0; length_b >>= 1, ++k)
        if (length_b & 1) shift = multiply(kPowers[k & 63], shift);
    return multiply(shift, crc_a) ^ crc_b;
}

} // namespace tavrik::deflate
