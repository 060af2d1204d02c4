// What a segment of CSV data does to a reading that enters it in one state: the value that a
// segment read in this process and a segment summary from another host (csv_summary.h) both
// give, and that the composition (csv_compose.h) puts together left to right.
#pragma once

#include <cstdint>
#include <vector>

#include "scanner/csv_machine.h"

namespace tavrik {

struct CsvOutcome {
    static constexpr uint64_t kNone = UINT64_MAX;

    CsvState entry = CsvState::Start;
    CsvState exit = CsvState::Start;
    // The quote that opened the field the reading is in at the exit (or may go back into, just
    // after a closing quote), when that quote lies in the segment.
    uint64_t open_quote = kNone;
    uint64_t first_end = kNone; // the segment's first record end
    bool ends_at_end = false;   // a record ends exactly at the segment's end

    // Of a reading for partition targets (CsvSegmentReader): the record ends that answer the
    // targets in the segment, rising and distinct, and whether its last target has none there.
    std::vector<uint64_t> answers;
    bool target_unanswered = false;

    // Of a counting reading (CsvSegmentCounter): the record ends in the segment, the one at its
    // start owed to AfterCr included.
    uint64_t ends = 0;
};

// Whether the reading in state s may be in, or go back into, the field its open_quote opened.
inline bool csv_keeps_field(CsvState s) noexcept {
    return csv_inside_quotes(s) || s == CsvState::QuoteInQuoted;
}

} // namespace tavrik
