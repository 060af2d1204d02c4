/*
 * Turns command-line text into sizes, counts and byte strings, and measures how far apart two
 * words are. The parsers must use up the whole text and return nullopt for anything malformed or
 * too large, leaving the message to the caller. Both number parsers build on leading_digits, and
 * both byte-string parsers on hex_digit.
 */
#include "tavrik/cli_parse.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <vector>

namespace tavrik::cli {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the leading decimal digits of text into value; returns how many there were, or 0 on
// overflow.
size_t leading_digits(std::string_view text, uint64_t& value) {
    size_t i = 0;
    value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, so value never wraps. With 1844674407370955161 read so far, a
        // final 5 gives exactly UINT64_MAX and a final 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
        ++i;
    }
    return i;
}

} // namespace

std::optional<uint64_t> parse_size(std::string_view text) {
    uint64_t value = 0;
    const size_t digits = leading_digits(text, value);
    // Covers both a missing number and one that overflowed.
    if (digits == 0) return std::nullopt;
    const std::string_view suffix = text.substr(digits);
    uint64_t unit = 1;
    if (suffix == "b") {
        unit = 512;
    } else if (!suffix.empty()) {
        // The letter, then nothing or "iB" (powers of 1024), or "B" or "D" (powers of 1000).
        static constexpr std::string_view letters = "KMGTPE";
        // Only k, m, g and t may be lower case; p and e stay as they are and are not found below.
        const char letter =
            suffix[0] == 'k' || suffix[0] == 'm' || suffix[0] == 'g' || suffix[0] == 't'
                ? static_cast<char>(std::toupper(static_cast<unsigned char>(suffix[0])))
                : suffix[0];
        const size_t power = letters.find(letter);
        if (power == std::string_view::npos) return std::nullopt;
        const std::string_view rest = suffix.substr(1);
        uint64_t base = 0;
        if (rest.empty() || rest == "iB")
            base = 1024;
        else if (rest == "B" || rest == "D")
            base = 1000;
        else
            return std::nullopt;
        // The letter's index is one less than its power, so the loop runs power + 1 times: 2MiB
        // multiplies by 1024 twice and gives 2097152. The largest unit, 1024^6 or 2^60, still
        // fits.
        for (size_t i = 0; i <= power; ++i)
            unit *= base;
    }
    // Dividing avoids the overflow it tests for: with a unit of 2^60 the limit is 15, so 15E
    // passes and 16E is refused.
    if (value > UINT64_MAX / unit) return std::nullopt;
    return value * unit;
}

std::optional<uint64_t> parse_count(std::string_view text) {
    uint64_t value = 0;
    const size_t digits = leading_digits(text, value);
    // Signs, spaces and suffixes are all refused, as the digits must span the whole text.
    if (digits == 0 || digits != text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            // Adds a real NUL byte, so callers must go by the string's size. No octal is read:
            // \012 is a NUL followed by the characters 12.
            out += '\0';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            // i is at the x and both digits must exist: \x4 has size 3 and i + 2 is 3, so it is
            // refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            // Stops on the second digit; the loop's own increment steps past it.
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> parse_hex(std::string_view text) {
    // The prefix is optional, and a bare 0x leaves nothing, which yields an empty string rather
    // than an error.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: two back for a transposition.
    std::vector<size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
    // Row 0: turning an empty prefix of a into j characters of b takes j insertions.
    std::iota(above.begin(), above.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            row[j] =
                std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + (a[i - 1] != b[j - 1])});
            // Two swapped neighbours cost one edit: for ab and ba, before[0] + 1 gives 1 where
            // substitutions would give 2. before holds a real row only from i = 2, hence the
            // guard.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // Rotates the rows: above becomes before, the finished row becomes above, and the oldest
        // is reused. The result is therefore in above after the loop, also when a is empty.
        std::swap(before, above);
        std::swap(above, row);
    }
    return above[b.size()];
}

} // namespace tavrik::cli
