// Finding record ends in data that arrives piece by piece (a stream read block by block, or the
// start of a file read for its header), by one left-to-right reading from the first byte: the
// record rule of the library, which for a self-overlapping delimiter such as "\n\n" counts only
// the occurrences that this reading meets, and for CSV carries the quote state along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrik/options.h"

namespace tavrik::cli {

class RecordCutter {
  public:
    explicit RecordCutter(const RecordRule& rule);

    // Reads on in data, the bytes at offsets [base, base + len) of the stream. data must hold
    // every byte from the last cut made on last_end() (or the stream's start) onwards; bytes
    // read before are not read again.
    void advance(const char* data, uint64_t base, size_t len);

    // As advance, but stops just after the `remaining`-th record end it finds, counting
    // remaining down. Returns true when it reached 0; last_end() is then that record's end.
    bool advance_records(const char* data, uint64_t base, size_t len, uint64_t& remaining);

    // Offset just after the last record end found so far; 0 when none was.
    uint64_t last_end() const { return last_end_; }

    // After the last byte of the stream: empty, or why the data is not whole records (CSV data
    // that ends inside a quoted field).
    std::string end_of_data_error() const;

  private:
    enum class Csv { field_start, unquoted, quoted, quote_in_quoted, cr };

    bool advance_bytes(const char* data, uint64_t base, size_t len, uint64_t& remaining);
    bool advance_pattern(const char* data, uint64_t base, size_t len, uint64_t& remaining);
    bool advance_csv(const char* data, uint64_t base, size_t len, uint64_t& remaining);

    RecordRule rule_;
    uint64_t read_ = 0;     // bytes read so far (CSV and single bytes)
    uint64_t next_ = 0;     // pattern: where the next occurrence may begin
    uint64_t last_end_ = 0; // just after the last record end found
    Csv state_ = Csv::field_start;
    uint64_t quote_start_ = 0; // CSV: where the open quoted field began
};

} // namespace tavrik::cli
