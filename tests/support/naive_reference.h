// Chunking, partitioning and search written the obvious way, as references for the fast code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/byte_range.h"
#include "scanner/byte_search.h"

namespace tavrik::test {

inline size_t naive_find(std::string_view hay, std::string_view pat) {
    if (pat.empty() || pat.size() > hay.size()) return tavrik::npos;
    for (size_t i = 0; i + pat.size() <= hay.size(); ++i)
        if (hay.compare(i, pat.size(), pat) == 0) return i;
    return tavrik::npos;
}

// The starts of the delimiter occurrences that end records: one left-to-right reading of the
// whole data, each search starting at the end of the previous occurrence.
inline std::vector<uint64_t> naive_record_delimiters(std::string_view data,
                                                     std::string_view delim) {
    std::vector<uint64_t> starts;
    for (uint64_t from = 0;;) {
        const size_t i = naive_find(data.substr(std::min<uint64_t>(from, data.size())), delim);
        if (i == tavrik::npos) return starts;
        starts.push_back(from + i);
        from += i + delim.size();
    }
}

// Chunking as a direct reading of its definition, on the naive search: each chunk ends after
// the first record-ending occurrence that starts at or after start + target.
inline Ranges naive_chunks(std::string_view data, uint64_t target, std::string_view delim) {
    const std::vector<uint64_t> occurrences = naive_record_delimiters(data, delim);
    Ranges out;
    target = std::max<uint64_t>(target, 1);
    for (uint64_t start = 0; start < data.size();) {
        const uint64_t from = start > UINT64_MAX - target ? UINT64_MAX : start + target;
        uint64_t end = data.size();
        const auto it = std::lower_bound(occurrences.begin(), occurrences.end(), from);
        if (from < data.size() && it != occurrences.end()) end = *it + delim.size();
        out.push_back({start, end});
        start = end;
    }
    return out;
}

// The ranges between consecutive cuts and from the last cut to len; repeated cuts give none.
inline Ranges naive_ranges_between(uint64_t len, const std::vector<uint64_t>& cuts) {
    Ranges out;
    uint64_t start = 0;
    for (uint64_t c : cuts) {
        if (c > start) out.push_back({start, c});
        start = c;
    }
    if (start < len) out.push_back({start, len});
    return out;
}

// Partitioning likewise: target i of n = min(count, len) at floor(i * len / n); the cut is the
// target itself when a record-ending occurrence ends there, else the end of the first
// record-ending occurrence that begins at or after it; the first target with none closes the
// list at the end of the data.
inline Ranges naive_partitions(std::string_view data, uint64_t count, std::string_view delim) {
    const uint64_t len = data.size();
    if (len == 0 || count == 0) return {};
    const uint64_t n = std::min(count, len);
    const uint64_t m = delim.size();
    const std::vector<uint64_t> occurrences = naive_record_delimiters(data, delim);
    std::vector<uint64_t> cuts;
    uint64_t prev = 0;
    for (uint64_t i = 1; i < n; ++i) {
        __extension__ typedef unsigned __int128 u128;
        const auto t = static_cast<uint64_t>(static_cast<u128>(i) * len / n);
        if (t <= prev) continue;
        uint64_t cut;
        if (t >= m && std::binary_search(occurrences.begin(), occurrences.end(), t - m)) {
            cut = t;
        } else {
            const auto it = std::lower_bound(occurrences.begin(), occurrences.end(), t);
            if (it == occurrences.end()) {
                cuts.push_back(len);
                break;
            }
            cut = *it + m;
        }
        cuts.push_back(cut);
        prev = cut;
    }
    return naive_ranges_between(len, cuts);
}

} // namespace tavrik::test
