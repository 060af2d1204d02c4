// How records end, as the scanner and the planner take it: a delimiter pattern or CSV records.
#pragma once

#include <cstdint>

#include "common/byte_range.h"
#include "scanner/csv_records.h"

namespace tavrik {

struct RecordRule {
    bool csv = false;
    Bytes delimiter;      // not empty; delimiter rules only (the caller's bytes, not copied)
    CsvDialect dialect;   // CSV rules only
    uint32_t threads = 1; // threads a call may use: 0 the available cores, 1 the calling thread
};

} // namespace tavrik
