// The composition of segments of CSV data: their outcomes put together left to right, as one
// reading of the whole data goes, each segment entered in the state the ones before it end in.
// Partition cuts, record counts and the cuts of segment summaries are all folds of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/io_error.h"
#include "common/result.h"
#include "scanner/csv_outcome.h"

namespace tavrik {

// outcome_of(k, state) gives segment k's outcome for that entry state, or null when it has none;
// take(k, outcome) folds it into the caller's answer. Returns the state at the end of the data,
// or the error of a quoted field that never closes, or missing(k) (an IoError) when segment k
// has no outcome for the state it is entered in.
template <class OutcomeOf, class Take, class Missing>
Result<CsvState, IoError> compose_csv(size_t segments, OutcomeOf&& outcome_of, Take&& take,
                                      Missing&& missing) {
    CsvState state = CsvState::Start;
    uint64_t open_quote = 0;
    for (size_t k = 0; k < segments; ++k) {
        const CsvOutcome* o = outcome_of(k, state);
        if (o == nullptr) return unexpected(missing(k));
        take(k, *o);
        if (o->open_quote != CsvOutcome::kNone) open_quote = o->open_quote;
        state = o->exit;
    }
    if (csv_inside_quotes(state)) return unexpected(IoError::unterminated_quote(open_quote));
    return state;
}

} // namespace tavrik
