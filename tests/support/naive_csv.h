// CSV record ends read the obvious way, one byte at a time: the yardstick for the vector scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_range.h"
#include "support/naive_reference.h"

namespace tavrik::test {

struct NaiveCsv {
    std::vector<uint64_t> record_ends;          // offsets just after each record's newline
    std::optional<uint64_t> unterminated_quote; // opening quote of a field that never closes
};

struct NaiveDialect {
    char quote = '"';
    char sep = ',';
    int escape = -1; // a byte, or -1 for none
    bool doublequote = true;
};

// A field is quoted when it starts with the quote; in it "" is a quote (with doublequote;
// without, every quote closes) and a lone quote closes it, after which the field goes on
// unquoted. The byte after an escape is literal, except right after a closing quote, where the
// escape is an ordinary byte. Records end at "\n" and at a "\r" not followed by "\n", outside
// quoted fields. A UTF-8 byte-order mark at offset 0 is skipped unless the dialect uses its
// bytes.
inline NaiveCsv naive_csv(std::string_view s, NaiveDialect d) {
    NaiveCsv out;
    auto bom_byte = [](int c) { return c == 0xef || c == 0xbb || c == 0xbf; };
    const auto u = [](char c) { return static_cast<unsigned char>(c); };
    size_t i = 0;
    if (s.size() >= 3 && s.substr(0, 3) == "\xef\xbb\xbf" && !bom_byte(u(d.quote)) &&
        !bom_byte(u(d.sep)) && !bom_byte(d.escape))
        i = 3;
    bool field_start = true, in_quotes = false, after_quote = false, escaped = false;
    uint64_t opened = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (escaped) {
            escaped = false;
            field_start = false;
            continue;
        }
        if (in_quotes) {
            if (d.escape >= 0 && u(c) == d.escape) {
                escaped = true;
            } else if (c == d.quote) {
                in_quotes = false;
                after_quote = d.doublequote;
            }
            continue;
        }
        if (c == d.quote && (field_start || after_quote)) {
            if (field_start) opened = i;
            in_quotes = true;
            field_start = after_quote = false;
            continue;
        }
        if (d.escape >= 0 && u(c) == d.escape && !after_quote) {
            escaped = true;
            field_start = false;
            continue;
        }
        after_quote = false;
        field_start = c == d.sep || c == '\n' || c == '\r';
        if (c == '\n' || (c == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')))
            out.record_ends.push_back(i + 1);
    }
    if (in_quotes) out.unterminated_quote = opened;
    return out;
}

inline NaiveCsv naive_csv(std::string_view s, char quote = '"', char sep = ',') {
    return naive_csv(s, NaiveDialect{quote, sep});
}

// Chunks: each ends at the first record end whose newline lies at or after start + target.
inline Ranges naive_csv_chunks(const std::vector<uint64_t>& ends, uint64_t len, uint64_t target) {
    Ranges out;
    target = target == 0 ? 1 : target;
    uint64_t start = 0;
    while (start < len) {
        uint64_t end = len;
        for (uint64_t e : ends)
            if (e - 1 >= start + target) {
                end = e;
                break;
            }
        out.push_back({start, end});
        start = end;
    }
    return out;
}

// Partitions: target i of n = min(count, len) at floor(i * len / n) moves to the first record
// end at or after it.
inline Ranges naive_csv_partitions(const std::vector<uint64_t>& ends, uint64_t len,
                                   uint64_t count) {
    if (len == 0 || count == 0) return {};
    const uint64_t n = count < len ? count : len;
    std::vector<uint64_t> cuts;
    uint64_t prev = 0;
    for (uint64_t i = 1; i < n; ++i) {
        __extension__ typedef unsigned __int128 u128;
        const auto t = static_cast<uint64_t>(static_cast<u128>(i) * len / n);
        if (t <= prev) continue;
        uint64_t cut = 0;
        for (uint64_t e : ends)
            if (e >= t) {
                cut = e;
                break;
            }
        if (cut == 0) break;
        cuts.push_back(cut);
        prev = cut;
    }
    return naive_ranges_between(len, cuts);
}

} // namespace tavrik::test
