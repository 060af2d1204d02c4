// How records end, as the planner and the scanner take it: a delimiter pattern or CSV records of
// a dialect. A RecordRule is checked when it is made and cannot be made otherwise, so the layers
// below that take one (planning, counting, the scanner's readings) never check it again.
#pragma once

#include <cstdint>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/csv_records.h"

namespace tavrik {

// Why a rule cannot cut records: the message and the part of the rule it refuses.
struct RuleFault {
    const char* message;
    ErrorField field;
};

class RecordRule {
  public:
    // Records that end just after each occurrence of `delimiter` (the caller's bytes, not
    // copied: they must outlive the rule). Refused: an empty pattern, a null one, one longer
    // than 2^63 - 1 bytes.
    static Result<RecordRule, RuleFault> delimited(Bytes delimiter, uint32_t threads = 1);
    static Result<RecordRule, RuleFault> delimited(const uint8_t* delimiter, size_t len,
                                                   uint32_t threads = 1);
    // CSV records of the dialect; refused as csv_dialect_fault() refuses it.
    static Result<RecordRule, RuleFault> csv_records(CsvDialect dialect, uint32_t threads = 1);

    bool csv() const noexcept { return csv_; }
    Bytes delimiter() const noexcept { return delimiter_; }  // delimiter rules only; not empty
    CsvDialect dialect() const noexcept { return dialect_; } // CSV rules only
    // Threads a call may use: 0 the available cores, 1 the calling thread.
    uint32_t threads() const noexcept { return threads_; }

  private:
    RecordRule() = default;

    bool csv_ = false;
    Bytes delimiter_;
    CsvDialect dialect_;
    uint32_t threads_ = 1;
};

} // namespace tavrik
