// Reading the code lengths in the header of a dynamic block (RFC 1951, 3.2.7), shared by the
// inflater and the block finder's check of a candidate header.
#pragma once

#include <algorithm>
#include <cstdint>

#include "compressed/deflate/huffman_table.h"

namespace tavrik::deflate {

inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};

// What makes a dynamic header unusable; None when its codes are acceptable.
enum class HeaderFault : uint8_t {
    None,
    Truncated, // the data ended inside the header
    TooManySymbols,
    BadCodeLengthCode,
    BadRepeat,
    NoEndOfBlock,
    BadLiteralLengthCode,
    BadDistanceCode,
};

struct DynamicLengths {
    unsigned literal_count = 0;
    unsigned distance_count = 0;
    // The literal/length code's lengths, then the distance code's.
    uint8_t lengths[286 + 30];
};

// Reads the header after its three block-type bits from `in`, which offers need(n) (makes n
// bits, at most 14, available), peek() (the available bits, lowest first), take(n) and
// overran() (whether more bits were taken than the data holds).
template <class Bits> HeaderFault read_dynamic_lengths(Bits& in, DynamicLengths& out) noexcept {
    in.need(14);
    const unsigned literal_count = in.take(5) + 257;
    const unsigned distance_count = in.take(5) + 1;
    const unsigned code_length_count = in.take(4) + 4;
    if (literal_count > 286 || distance_count > 30) return HeaderFault::TooManySymbols;
    out.literal_count = literal_count;
    out.distance_count = distance_count;
    uint8_t code_lengths[19] = {};
    for (unsigned i = 0; i < code_length_count; ++i) {
        in.need(3);
        code_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in.take(3));
    }
    if (in.overran()) return HeaderFault::Truncated;
    if (!is_acceptable_code(code_lengths, 19, CodeKind::CodeLengths))
        return HeaderFault::BadCodeLengthCode;
    uint32_t table[kCodeLengthTableSize];
    build_table(code_lengths, 19, CodeKind::CodeLengths, table);

    uint8_t* const lengths = out.lengths;
    const unsigned total = literal_count + distance_count;
    unsigned i = 0;
    while (i < total) {
        in.need(14);
        const uint32_t e = table[in.peek() & (kCodeLengthTableSize - 1)];
        (void)in.take(entry::code_bits(e));
        const unsigned symbol = entry::value(e);
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        unsigned count;
        if (symbol == 16) {
            if (i == 0) return HeaderFault::BadRepeat;
            repeated = lengths[i - 1];
            count = 3 + in.take(2);
        } else if (symbol == 17) {
            count = 3 + in.take(3);
        } else {
            count = 11 + in.take(7);
        }
        if (count > total - i) return HeaderFault::BadRepeat;
        std::fill(lengths + i, lengths + i + count, repeated);
        i += count;
    }
    if (in.overran()) return HeaderFault::Truncated;
    if (lengths[256] == 0) return HeaderFault::NoEndOfBlock;
    if (!is_acceptable_code(lengths, literal_count, CodeKind::LiteralLength))
        return HeaderFault::BadLiteralLengthCode;
    if (!is_acceptable_code(lengths + literal_count, distance_count, CodeKind::Distance))
        return HeaderFault::BadDistanceCode;
    return HeaderFault::None;
}

} // namespace tavrik::deflate
