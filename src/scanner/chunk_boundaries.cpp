#include "scanner/chunk_boundaries.h"

#include <sys/mman.h>

#include <algorithm>

#include "common/internal_failure.h"
#include "common/syscalls.h"
#include "scanner/byte_search.h"
#include "scanner/record_cuts.h"

namespace tavrik {
namespace {

// Every chunk but the last is longer than the target, so L / target + 2 ranges always suffice.
// A tiny target on a huge file would ask for gigabytes up front, though, so the first
// reservation is capped and the list grows as needed.
constexpr uint64_t kMaxInitialRanges = (4u << 20) / sizeof(ByteRange);
constexpr uintptr_t kHugePage = 2u << 20;

// Reserves room for n ranges. A table of many megabytes is filled in one pass; huge pages let
// that cost a few page faults instead of one per 4 KiB (the advice is a hint; failure is fine).
void reserve_ranges(Ranges& out, uint64_t n) {
    out.reserve(n);
    const auto first = reinterpret_cast<uintptr_t>(out.data() + out.size());
    const auto last = reinterpret_cast<uintptr_t>(out.data() + out.capacity());
    const uintptr_t from = (first + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t to = last & ~(kHugePage - 1);
    if (from < to) sys::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The next capacity of a full list after `covered` of `len` bytes: the count so far scaled to
// the whole data, plus an eighth. Chunks of evenly laid out data keep their average size, so
// one or two reallocations reach the final length instead of one per doubling. At least 1.25
// times the old capacity (growth stays geometric) and never more than `bound`.
uint64_t next_capacity(uint64_t size, uint64_t covered, uint64_t len, uint64_t bound) {
    const double scaled = static_cast<double>(size) *
                          (static_cast<double>(len) / static_cast<double>(covered)) * 1.125;
    uint64_t want = scaled >= static_cast<double>(bound) ? bound : static_cast<uint64_t>(scaled);
    want = std::max(want, size + size / 4 + 16);
    return std::min(want, bound);
}

// The loop shared by every variant. end_from(start, from) gives the end of the chunk that
// begins at start: just after the first record-ending occurrence that starts at or after from
// (from < len), or len when there is none.
template <class EndFrom> Ranges chunk_loop(uint64_t len, uint64_t target_size, EndFrom end_from) {
    Ranges out;
    if (len == 0) return out;
    const uint64_t target = std::max<uint64_t>(target_size, 1);
    const uint64_t bound = len / target + 2;
    reserve_ranges(out, std::min(bound, kMaxInitialRanges));
    uint64_t start = 0;
    for (;;) {
        const uint64_t from = start > UINT64_MAX - target ? UINT64_MAX : start + target;
        const uint64_t end = from < len ? end_from(start, from) : len;
        if (out.size() == out.capacity())
            reserve_ranges(out, next_capacity(out.size(), start, len, bound));
        out.push_back({start, end});
        if (end >= len) return out;
        start = end;
    }
}

} // namespace

Ranges find_chunk_boundaries(Bytes data, uint64_t target_size, uint8_t delimiter) {
    const uint64_t len = data.size();
    return chunk_loop(len, target_size, [&](uint64_t, uint64_t from) {
        const size_t i = find_byte_in_slice(data.subspan(from), delimiter);
        return i == npos ? len : from + i + 1;
    });
}

Ranges find_chunk_boundaries_pattern(Bytes data, uint64_t target_size, Bytes pattern) {
    if (pattern.empty()) fail_internal("delimiter must not be empty");
    if (pattern.size() == 1) return find_chunk_boundaries(data, target_size, pattern[0]);
    const uint64_t len = data.size();
    const uint64_t m = pattern.size();
    if (m <= len && can_overlap_itself(pattern)) {
        MemoryHay hay(data, pattern);
        return chunk_loop(len, target_size, [&](uint64_t start, uint64_t from) {
            const uint64_t cut = record_cut(hay, m, true, start, from, false).value();
            return cut == kNoCut ? len : cut;
        });
    }
    return chunk_loop(len, target_size, [&](uint64_t, uint64_t from) {
        const size_t i = find_pattern_in_slice(data.subspan(from), pattern);
        return i == npos ? len : std::min(from + i + m, len);
    });
}

} // namespace tavrik
