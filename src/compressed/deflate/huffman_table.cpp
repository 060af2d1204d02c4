/*
 * Turns lists of codeword lengths into lookup tables indexed by the next bits of the stream.
 * Lengths should pass is_acceptable_code before build_table sees them, because the table filling
 * trusts them to form a valid code. build_table fills a first level and the second-level tables
 * behind it, then merges neighbouring literals of a literal/length code into pair entries. A
 * literal/length table must be looked up with the same number of first-level bits it was built
 * with. The fixed code's tables take the same path, once, on first use.
 */
#include "compressed/deflate/huffman_table.h"

#include <algorithm>
#include <array>

namespace tavrik::deflate {

namespace {

// Indexed by symbol - 257; the extra bits are added to the base. Symbol 266 is index 9, with base
// 13 and one extra bit, so it covers lengths 13 and 14.
constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself: symbol 4 has base 5 and one extra bit, so it covers
// distances 5 and 6.
constexpr std::array<uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                    4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                    9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The fields are not masked, so a caller must keep bits below 16, extra below 256 and value below
// 65536. The largest subtable offset fits, as even the literal/length table has only 13312
// entries.
constexpr uint32_t make_entry(unsigned bits, uint32_t flags, unsigned extra, unsigned value) {
    return bits | flags | (extra << 8) | (value << 16);
}

// The entry of `symbol` for a codeword of `bits` bits at its level.
uint32_t symbol_entry(unsigned symbol, unsigned bits, CodeKind kind) noexcept {
    switch (kind) {
    case CodeKind::CodeLengths:
        return make_entry(bits, entry::kLiteral, 0, symbol);
    case CodeKind::LiteralLength:
        if (symbol < 256) return make_entry(bits, entry::kLiteral, 0, symbol);
        if (symbol == 256) return make_entry(bits, entry::kEndOfBlock, 0, 0);
        if (symbol < 286)
            return make_entry(bits, 0, kLengthExtra[symbol - 257], kLengthBase[symbol - 257]);
        // The fixed code gives codewords to symbols 286 and 287, which stand for no length.
        return make_entry(bits, entry::kInvalid, 0, 0);
    case CodeKind::Distance:
        if (symbol < 30) return make_entry(bits, 0, kDistanceExtra[symbol], kDistanceBase[symbol]);
        return make_entry(bits, entry::kInvalid, 0, 0);
    }
    return make_entry(bits, entry::kInvalid, 0, 0);
}

unsigned primary_bits(CodeKind kind, unsigned literal_bits) noexcept {
    switch (kind) {
    case CodeKind::CodeLengths:
        return kCodeLengthBits;
    case CodeKind::LiteralLength:
        return literal_bits;
    case CodeKind::Distance:
        return kDistanceBits;
    }
    return kLiteralLengthBits;
}

// Canonical codes are counted with their first bit highest, but the stream delivers that bit
// lowest, so a table index needs the code reversed: 110 becomes 011.
unsigned reverse_bits(unsigned code, unsigned bits) noexcept {
    unsigned r = 0;
    for (unsigned i = 0; i < bits; ++i) {
        r = (r << 1) | (code & 1u);
        code >>= 1;
    }
    return r;
}

} // namespace

bool is_acceptable_code(const uint8_t* lengths, unsigned count, CodeKind kind) noexcept {
    std::array<unsigned, kMaxCodeBits + 1> per_length{};
    for (unsigned i = 0; i < count; ++i)
        ++per_length[lengths[i]];
    unsigned longest = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len)
        if (per_length[len] != 0) longest = len;
    // A code without codewords passes for literal/length and distance codes; its table then holds
    // only invalid entries.
    if (longest == 0) return kind != CodeKind::CodeLengths;
    // Codewords still free at the current length; each further bit doubles them. Lengths 1, 2, 2
    // leave 1 and then 0, a complete code, while 1, 1, 2 end at -1, which is over-subscribed.
    int left = 1;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        left = left * 2 - static_cast<int>(per_length[len]);
        if (left < 0) return false;
    }
    // With a longest length of 1 and something left over, the code is a single one-bit codeword,
    // the one incomplete shape allowed.
    if (left > 0 && (kind == CodeKind::CodeLengths || longest != 1)) return false;
    return true;
}

namespace {

void fill_table(const uint8_t* lengths, unsigned count, CodeKind kind, uint32_t* table,
                unsigned literal_bits) noexcept {
    const unsigned primary = primary_bits(kind, literal_bits);
    const uint32_t invalid = make_entry(0, entry::kInvalid, 0, 0);
    // Indexes that no codeword claims later keep this entry, so a lookup of any bit pattern finds
    // a defined value.
    std::fill(table, table + (size_t{1} << primary), invalid);

    std::array<unsigned, kMaxCodeBits + 2> per_length{};
    for (unsigned i = 0; i < count; ++i)
        ++per_length[lengths[i]];
    // Symbols of length 0 have no codeword; counting them would shift the first code of every
    // length.
    per_length[0] = 0;
    std::array<unsigned, kMaxCodeBits + 2> next_code{};
    unsigned code = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        // The first code of each length follows the last one of the length before, with a zero bit
        // appended. Lengths 2, 1, 3, 3 give first codes 0, 2 and 6 for one, two and three bits.
        code = (code + per_length[len - 1]) << 1;
        next_code[len] = code;
    }

    // First pass: how many index bits each second-level table needs.
    std::array<uint8_t, 1u << kWideLiteralLengthBits> sub_bits{};
    // Both passes count from a copy of next_code, so the second gives each symbol the codeword it
    // had in the first.
    std::array<unsigned, kMaxCodeBits + 2> assign = next_code;
    for (unsigned s = 0; s < count; ++s) {
        const unsigned len = lengths[s];
        if (len <= primary) {
            if (len != 0) ++assign[len];
            continue;
        }
        const unsigned rev = reverse_bits(assign[len]++, len);
        const unsigned prefix = rev & ((1u << primary) - 1);
        // The longest codeword sharing a prefix sets the size: with 10 primary bits, a 13-bit
        // codeword needs 3 index bits, so 8 entries.
        sub_bits[prefix] = std::max<uint8_t>(sub_bits[prefix], static_cast<uint8_t>(len - primary));
    }
    size_t next_free = size_t{1} << primary;
    for (unsigned prefix = 0; prefix < (1u << primary); ++prefix) {
        if (sub_bits[prefix] == 0) continue;
        const size_t size = size_t{1} << sub_bits[prefix];
        table[prefix] = make_entry(primary, entry::kSubtable, sub_bits[prefix],
                                   static_cast<unsigned>(next_free));
        std::fill(table + next_free, table + next_free + size, invalid);
        next_free += size;
    }

    // Second pass: fill every index whose low bits are the reversed codeword.
    assign = next_code;
    for (unsigned s = 0; s < count; ++s) {
        const unsigned len = lengths[s];
        if (len == 0) continue;
        const unsigned rev = reverse_bits(assign[len]++, len);
        if (len <= primary) {
            const uint32_t e = symbol_entry(s, len, kind);
            // The bits above a short codeword belong to whatever follows it, so every value of
            // them gets the entry. A 3-bit codeword reversed to 3 fills 3, 11, 19 and so on.
            for (unsigned i = rev; i < (1u << primary); i += 1u << len)
                table[i] = e;
        } else {
            const unsigned prefix = rev & ((1u << primary) - 1);
            const uint32_t pointer = table[prefix];
            const unsigned bits = entry::extra_bits(pointer);
            uint32_t* sub = table + entry::value(pointer);
            // The decoder drops the primary bits before it indexes the second level, so the entry
            // there counts only the remaining ones.
            const unsigned rest = len - primary;
            const uint32_t e = symbol_entry(s, rest, kind);
            for (unsigned i = rev >> primary; i < (1u << bits); i += 1u << rest)
                sub[i] = e;
        }
    }
}

// Where a first-level literal leaves room for a second literal's whole codeword, the entry
// gives both: value = first | second << 8, extra bits 1, code bits the two lengths together.
// Entries are visited downwards, so that the entry of the bits after the first codeword (a
// lower index) is still a single symbol's when read.
void pair_literals(uint32_t* table, unsigned primary) noexcept {
    for (unsigned i = (1u << primary); i-- > 0;) {
        const uint32_t e = table[i];
        if ((e & entry::kLiteral) == 0) continue;
        const unsigned first = entry::code_bits(e);
        // The shift leaves zeros in the top `first` bits, where the stream's real bits are
        // unknown. At index 0 this reads the entry itself, before it is overwritten.
        const uint32_t next = table[i >> first];
        // The second codeword must lie wholly within the known bits: of 10 primary bits, a 4-bit
        // codeword leaves room for a 6-bit one but not for a 7-bit one.
        if ((next & entry::kLiteral) == 0 || entry::code_bits(next) > primary - first) continue;
        table[i] = make_entry(first + entry::code_bits(next), entry::kLiteral, 1,
                              entry::value(e) | (entry::value(next) << 8));
    }
}

} // namespace

void build_table(const uint8_t* lengths, unsigned count, CodeKind kind, uint32_t* table,
                 unsigned literal_bits) noexcept {
    fill_table(lengths, count, kind, table, literal_bits);
    // Code-length entries are flagged as literals too, but their reader takes the whole value as
    // one symbol, so they must stay unpaired.
    if (kind == CodeKind::LiteralLength) pair_literals(table, literal_bits);
}

unsigned literal_bits_for(const uint8_t* lengths) noexcept {
    // Measured: random base64 (64 literals of about 6 bits) decodes a third faster with 12
    // bits; text, whose blocks are mostly matches, a little slower for the larger table.
    unsigned short_literals = 0;
    for (unsigned s = 0; s < 256; ++s)
        short_literals += lengths[s] != 0 && lengths[s] <= 6;
    return short_literals >= 48 ? kWideLiteralLengthBits : kLiteralLengthBits;
}

namespace {

struct FixedTables {
    std::array<uint32_t, kLiteralLengthTableSize> literal_length{};
    std::array<uint32_t, kDistanceTableSize> distance{};
    FixedTables() noexcept {
        // All 288 symbols get a length, even the two without meaning: leaving those out would
        // shift the 9-bit codewords, whose first code depends on how many 8-bit ones there are.
        std::array<uint8_t, 288> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, uint8_t{8});
        std::fill(lengths.begin() + 144, lengths.begin() + 256, uint8_t{9});
        std::fill(lengths.begin() + 256, lengths.begin() + 280, uint8_t{7});
        std::fill(lengths.begin() + 280, lengths.end(), uint8_t{8});
        build_table(lengths.data(), 288, CodeKind::LiteralLength, literal_length.data());
        std::array<uint8_t, 32> dist{};
        dist.fill(5);
        build_table(dist.data(), 32, CodeKind::Distance, distance.data());
    }
};

const FixedTables& fixed_tables() noexcept {
    // Initialisation of a function-local static runs once, even when several threads make the
    // first call together.
    static const FixedTables tables;
    return tables;
}

} // namespace

const uint32_t* fixed_literal_length_table() noexcept {
    return fixed_tables().literal_length.data();
}

const uint32_t* fixed_distance_table() noexcept {
    return fixed_tables().distance.data();
}

} // namespace tavrik::deflate
