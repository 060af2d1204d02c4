// Cuts that keep records whole for every delimiter.
//
// The records of some data are those of one left-to-right reading: find the first occurrence of
// the delimiter from offset 0, then the next from the end of each occurrence found. For a
// pattern that cannot overlap itself that reading meets every occurrence, so any occurrence ends
// a record. For one that can ("\n\n", "aa", "aba"), overlapping occurrences form chains, and an
// occurrence taken from inside a chain (the middle "\n\n" of "\n\n\n\n") may not be one the
// reading meets: cutting there would split a record differently for every number of parts.
//
// The cut is still found locally. Nothing overlaps the first occurrence of a chain from before,
// so the reading always meets it; step back through the chain from the first candidate, never
// past `floor` (a known record end, where the reading restarts), then read forward from the
// chain's start. The cost is the length of the chain, which is short except in degenerate data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"

namespace tavrik {

inline constexpr uint64_t kNoCut = UINT64_MAX;

// Whether two occurrences of pattern can overlap, that is whether a proper suffix of it is also
// a prefix. Linear in the pattern length.
bool can_overlap_itself(Bytes pattern);

// The end of the first occurrence that the whole-data reading meets and that either ends exactly
// at t (when may_end_at_t) or starts at or after t; kNoCut when there is none. An occurrence that
// straddles t is never used. floor <= t must be 0 or the end of an occurrence the reading meets.
//
// Hay provides Result<uint64_t, IoError> first_occurrence(uint64_t from, uint64_t before): the
// start of the first occurrence s with from <= s < before that lies wholly inside the data, or
// kNoCut. Its errors are passed on unchanged.
template <class Hay>
Result<uint64_t, IoError> record_cut(Hay& hay, uint64_t m, bool overlapping, uint64_t floor,
                                     uint64_t t, bool may_end_at_t) {
    const uint64_t lo = std::max(floor, may_end_at_t && t >= m ? t - m : t);
    auto first = hay.first_occurrence(lo, kNoCut);
    if (!first) return first;
    uint64_t c = first.value();
    if (c == kNoCut) return kNoCut;
    if (overlapping) {
        // The earliest occurrence that overlaps c, until none does.
        for (;;) {
            const uint64_t from = c - floor > m - 1 ? c - (m - 1) : floor;
            if (from >= c) break;
            auto earlier = hay.first_occurrence(from, c);
            if (!earlier) return earlier;
            if (earlier.value() == kNoCut) break;
            c = earlier.value();
        }
    }
    // c is met by the reading; so is each next occurrence from the end of the last.
    for (;;) {
        if (may_end_at_t && c + m == t) return t;
        if (c >= t) return c + m;
        auto next = hay.first_occurrence(c + m, kNoCut);
        if (!next) return next;
        if (next.value() == kNoCut) return kNoCut;
        c = next.value();
    }
}

// The Hay of data held in memory.
class MemoryHay {
  public:
    MemoryHay(Bytes data, Bytes pattern) noexcept : data_(data), pattern_(pattern) {}
    Result<uint64_t, IoError> first_occurrence(uint64_t from, uint64_t before) const;

  private:
    Bytes data_;
    Bytes pattern_;
};

} // namespace tavrik
