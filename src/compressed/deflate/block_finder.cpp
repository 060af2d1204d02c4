#include "compressed/deflate/block_finder.h"

#include <array>
#include <cstring>

#include "compressed/deflate/dynamic_header.h"
#include "compressed/deflate/huffman_table.h"

namespace tavrik::deflate {

namespace {

// The 57 bits from `bit` on, zeros past the end of the data.
inline uint64_t peek57(std::span<const uint8_t> data, uint64_t bit) noexcept {
    const uint64_t byte = bit / 8;
    uint64_t v = 0;
    if (byte + 8 <= data.size()) {
        std::memcpy(&v, data.data() + byte, 8);
    } else if (byte < data.size()) {
        std::memcpy(&v, data.data() + byte, data.size() - byte);
    }
    return (v >> (bit % 8)) & ((uint64_t{1} << 57) - 1);
}

// Reads bits in order from a position, for the slow part of a header check.
class BitCursor {
  public:
    BitCursor(std::span<const uint8_t> data, uint64_t bit) noexcept : data_(data), bit_(bit) {}
    uint32_t take(unsigned n) noexcept {
        const uint32_t v = static_cast<uint32_t>(peek57(data_, bit_) & ((uint64_t{1} << n) - 1));
        bit_ += n;
        return v;
    }
    uint64_t peek() const noexcept { return peek57(data_, bit_); }
    void need(unsigned) const noexcept {} // peek() always offers 57 bits
    bool overran() const noexcept { return bit_ > data_.size() * 8; }

  private:
    std::span<const uint8_t> data_;
    uint64_t bit_;
};

// The Kraft sums (in 1/128ths) of every four 3-bit code lengths, so that a candidate's
// code-length code is checked in five lookups.
constexpr std::array<uint8_t, 4096> make_kraft4() noexcept {
    std::array<uint8_t, 4096> t{};
    for (unsigned v = 0; v < 4096; ++v) {
        unsigned sum = 0;
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned len = (v >> (3 * i)) & 7u;
            if (len != 0) sum += 128u >> len;
        }
        t[v] = static_cast<uint8_t>(sum);
    }
    return t;
}
constexpr std::array<uint8_t, 4096> kKraft4 = make_kraft4();

// The Kraft sum of the code-length code whose `count` 3-bit lengths are `bits`.
inline unsigned code_length_kraft(uint64_t bits, unsigned count) noexcept {
    bits &= (uint64_t{1} << (3 * count)) - 1;
    return kKraft4[bits & 4095] + kKraft4[(bits >> 12) & 4095] + kKraft4[(bits >> 24) & 4095] +
           kKraft4[(bits >> 36) & 4095] + kKraft4[(bits >> 48) & 4095];
}

} // namespace

bool is_dynamic_header(std::span<const uint8_t> data, uint64_t bit) noexcept {
    BitCursor in(data, bit);
    if (((in.take(3) >> 1) & 3u) != 2) return false;
    DynamicLengths header;
    return read_dynamic_lengths(in, header) == HeaderFault::None;
}

uint64_t comparable_block_start(std::span<const uint8_t> data, uint64_t bit) noexcept {
    if (((peek57(data, bit) >> 1) & 3u) != 0) return bit;
    return (bit + 3 + 7) / 8 * 8 - 3;
}

std::optional<uint64_t> find_block_start(std::span<const uint8_t> data, uint64_t from_bit,
                                         uint64_t to_bit,
                                         const std::atomic<bool>* cancel) noexcept {
    const uint64_t end_bit = data.size() * 8;
    if (to_bit > end_bit) to_bit = end_bit;
    // The next stored candidate at or after `from`: its LEN field at byte q, the three bits
    // before it zero, and room before them for a header with padding at or after from_bit.
    uint64_t stored_byte = (from_bit + 10 + 7) / 8;
    const auto next_stored = [&]() noexcept -> uint64_t {
        for (; stored_byte * 8 - 3 < to_bit && stored_byte + 4 <= data.size(); ++stored_byte) {
            const uint8_t* p = data.data() + stored_byte;
            if ((p[0] ^ p[2]) == 0xff && (p[1] ^ p[3]) == 0xff && (p[-1] & 0xe0) == 0)
                return stored_byte * 8 - 3;
        }
        return UINT64_MAX;
    };
    uint64_t stored = next_stored();
    for (uint64_t bit = from_bit; bit < to_bit; ++bit) {
        if (bit == stored) return bit;
        if ((bit & 0xffff) == 0 && cancel != nullptr && cancel->load(std::memory_order_relaxed))
            return std::nullopt;
        const uint64_t v = peek57(data, bit);
        // Not final, dynamic, at most 286 literal/length and 30 distance codes.
        if ((v & 7u) != 4u || ((v >> 3) & 31u) > 29 || ((v >> 8) & 31u) > 29) continue;
        const unsigned count = static_cast<unsigned>((v >> 13) & 15u) + 4;
        if (code_length_kraft(peek57(data, bit + 17), count) != 128) continue;
        if (is_dynamic_header(data, bit)) return bit;
    }
    return std::nullopt;
}

} // namespace tavrik::deflate
