// Record ends of CSV data whose quoted fields may hold newlines, by the rule of csv_machine.h
// (Python's csv module and pandas' C parser, with their quotechar, delimiter, escapechar and
// doublequote).
//
// Whether a byte lies inside quotes depends on everything before it, so one reading goes through
// the data in order, 64 bytes at a time, through the CSV kernel in use (kernels/csv_*.cpp). The
// functions that cut a whole file can also split it among threads (csv_segments.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/csv_machine.h"
#include "scanner/csv_reading.h"

namespace tavrik {

// Finds, for a rising sequence of queries, the first record end at or after each, over data fed
// in order. A record end is the offset just past its newline.
class CsvRecordEnds {
  public:
    static constexpr uint64_t kNoQuery = detail::kNoQuery;
    // Returned by next(): stop feeding at the end of the current 64-byte block (a streaming
    // reader whose caller's array is full restarts at its last end).
    static constexpr uint64_t kStop = detail::kStop;

    // A reading from the start of the data.
    explicit CsvRecordEnds(CsvDialect d) noexcept : CsvRecordEnds(d, CsvScan{}) {}
    // A reading that resumes at `at` (its offset and state), as if the bytes before it had been
    // fed. open_quote matters only when the state is inside quotes.
    CsvRecordEnds(CsvDialect d, CsvScan at) noexcept;

    // The first query; kNoQuery asks for nothing (the data is still read).
    void set_query(uint64_t q) noexcept { query_ = q; }

    // Feeds the next piece of the data, of any length (multiples of 64 bytes go fastest).
    // next(end) is called with each record end at or after the current query and returns the
    // next query (greater than end), or kNoQuery.
    template <class Next> void feed(Bytes piece, Next&& next);

    // Ends the data: a record still pending ("\r" at the very end) is reported; data that ends
    // inside a quoted field is an error naming the field's opening quote.
    template <class Next> Result<bool, IoError> finish(Next&& next);

    // Whether the data fed so far ends inside a quoted field.
    bool in_quoted_field() const noexcept { return csv_inside_quotes(scan_.state); }

    // Starts reading again at `offset`, a record end of the data (where every field is closed),
    // as if the bytes before it had been fed: a streaming reader that stops at a record end
    // resumes there. Offset 0 is the start of the data, byte-order mark included.
    void restart_at(uint64_t offset) noexcept {
        scan_.state = offset == 0 ? CsvState::Start : CsvState::FieldStart;
        scan_.offset = offset;
    }

    const CsvScan& scan() const noexcept { return scan_; }

  private:
    template <class Next> void emit(uint64_t end, Next& next) {
        if (end >= query_) query_ = next(end);
    }

    CsvDialect d_;
    detail::CsvKernel kernel_;
    CsvScan scan_;
    uint64_t query_ = kNoQuery;
};

template <class Next> void CsvRecordEnds::feed(Bytes piece, Next&& next) {
    struct Sink {
        CsvRecordEnds& ends;
        Next& next;
        uint64_t query() const noexcept { return ends.query_; }
        void end(uint64_t at) { ends.emit(at, next); }
    } sink{*this, next};
    detail::read_csv_piece(kernel_, d_, scan_, piece, sink);
}

template <class Next> Result<bool, IoError> CsvRecordEnds::finish(Next&& next) {
    if (scan_.state == CsvState::AfterCr) {
        scan_.state = CsvState::FieldStart;
        emit(scan_.offset, next);
    }
    if (csv_inside_quotes(scan_.state))
        return unexpected(IoError::unterminated_quote(scan_.open_quote));
    return true;
}

// Partition cuts of len bytes of CSV data fed in order (pieces as CsvRecordEnds::feed takes).
class CsvPartitionCuts {
  public:
    CsvPartitionCuts(uint64_t len, uint64_t count, CsvDialect d);
    void feed(Bytes piece);
    // The ranges, or the error of an unterminated quoted field. Call once, after all len bytes.
    Result<Ranges, IoError> finish();

  private:
    uint64_t next_query();

    uint64_t len_;
    uint64_t n_;
    uint64_t i_ = 1;
    uint64_t prev_ = 0;
    std::vector<uint64_t> boundaries_;
    CsvRecordEnds ends_;
};

// Record-aligned chunks of CSV data in memory, with the rules of the byte delimiter '\n': chunks
// end after the first record end whose newline lies at or after start + target.
Result<Ranges, IoError> find_csv_chunk_boundaries(Bytes data, uint64_t target_size, CsvDialect d);
} // namespace tavrik
