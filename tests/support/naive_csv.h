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

// A field is quoted when it starts with the quote; in it "" is a quote and a lone quote closes
// it, after which the field goes on unquoted. Records end at "\n" and at a "\r" not followed by
// "\n", outside quoted fields.
inline NaiveCsv naive_csv(std::string_view s, char quote = '"', char sep = ',') {
    NaiveCsv out;
    bool field_start = true, in_quotes = false, after_quote = false;
    uint64_t opened = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_quotes) {
            if (c == quote) {
                in_quotes = false;
                after_quote = true;
            }
            continue;
        }
        if (c == quote && (field_start || after_quote)) {
            if (field_start) opened = i;
            in_quotes = true;
            field_start = after_quote = false;
            continue;
        }
        after_quote = false;
        field_start = c == sep || c == '\n' || c == '\r';
        if (c == '\n' || (c == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')))
            out.record_ends.push_back(i + 1);
    }
    if (in_quotes) out.unterminated_quote = opened;
    return out;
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
