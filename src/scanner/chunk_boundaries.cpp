#include "scanner/chunk_boundaries.h"

#include <algorithm>

#include "common/internal_failure.h"
#include "scanner/byte_search.h"

namespace tavrik {
namespace {

// Every chunk but the last is longer than the target, so L / target + 2 ranges always suffice.
// A tiny target on a huge file would ask for gigabytes up front, though, so the first
// reservation is capped and the list grows as needed.
constexpr uint64_t kMaxInitialRanges = (4u << 20) / sizeof(ByteRange);

template <class Search>
Ranges chunk_with(Bytes data, uint64_t target_size, uint64_t occurrence_len, Search search) {
    Ranges out;
    const uint64_t len = data.size();
    if (len == 0) return out;
    const uint64_t target = std::max<uint64_t>(target_size, 1);
    out.reserve(std::min<uint64_t>(len / target + 2, kMaxInitialRanges));
    uint64_t start = 0;
    for (;;) {
        const uint64_t from = start > UINT64_MAX - target ? UINT64_MAX : start + target;
        uint64_t end = len;
        if (from < len) {
            const size_t i = search(data.subspan(from));
            if (i != npos) end = std::min(from + i + occurrence_len, len);
        }
        out.push_back({start, end});
        if (end >= len) return out;
        start = end;
    }
}

} // namespace

Ranges find_chunk_boundaries(Bytes data, uint64_t target_size, uint8_t delimiter) {
    return chunk_with(data, target_size, 1,
                      [delimiter](Bytes s) { return find_byte_in_slice(s, delimiter); });
}

Ranges find_chunk_boundaries_pattern(Bytes data, uint64_t target_size, Bytes pattern) {
    if (pattern.empty()) fail_internal("delimiter must not be empty");
    if (pattern.size() == 1) return find_chunk_boundaries(data, target_size, pattern[0]);
    return chunk_with(data, target_size, pattern.size(),
                      [pattern](Bytes s) { return find_pattern_in_slice(s, pattern); });
}

} // namespace tavrik
