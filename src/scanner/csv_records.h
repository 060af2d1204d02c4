// Record ends of CSV data whose quoted fields may hold newlines.
//
// A record ends at a newline outside a quoted field: "\n", "\r\n", or a "\r" not followed by
// "\n". A field is quoted when its first byte is the quote; inside it a doubled quote is a quote
// and a single one closes it. A quote anywhere else (5"3) is an ordinary byte. These are the
// rules of Python's csv module (default dialect) and of pandas' C parser.
//
// Whether a byte lies inside quotes depends on everything before it, so the data is read once,
// in order, 64 bytes at a time. The fast path takes the prefix parity of the quotes as the
// inside-quotes state, which is exact as long as every quote that parity calls an opening one
// starts a field (follows a separator, a newline or the start) or follows a closing quote (an
// escaped quote). A block where one does not falls back to the byte-by-byte state machine, from
// the exact state at its start; the next block resumes the fast path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"

namespace tavrik {

struct CsvDialect {
    uint8_t quote = '"';
    uint8_t separator = ',';
};

// Why a dialect cannot cut records, or null.
const char* csv_dialect_error(CsvDialect d) noexcept;

// Finds, for a rising sequence of queries, the first record end whose newline byte lies at or
// after the query, over data fed in order.
class CsvRecordEnds {
  public:
    static constexpr uint64_t kNoQuery = UINT64_MAX;

    explicit CsvRecordEnds(CsvDialect d) noexcept;

    // The first query; kNoQuery asks for nothing (the data is still checked).
    void set_query(uint64_t q) noexcept { query_ = q; }

    // Feeds the next piece of the data. Every piece but the last must be a multiple of 64 bytes
    // long. next(end) is called with each record end found for the current query (the offset
    // just after its newline) and returns the next query (greater than end - 1), or kNoQuery.
    template <class Next> void feed(Bytes piece, Next&& next);

    // Ends the data: a record still pending ("\r" at the very end) is reported; data that ends
    // inside a quoted field is an InvalidData error naming the field's opening quote.
    template <class Next> Result<bool, IoError> finish(Next&& next);

    // Whether the data fed so far ends inside a quoted field.
    bool in_quoted_field() const noexcept { return state_ == State::Quoted; }

    // Starts reading again at `offset`, a record end of the data (where every field is closed),
    // as if the bytes before it had been fed: a streaming reader that stops at a record end
    // resumes there.
    void restart_at(uint64_t offset) noexcept {
        state_ = State::FieldStart;
        pending_cr_ = false;
        offset_ = offset;
    }

  public:
    // Bit i of each mask describes byte i of a 64-byte block; parity is the prefix parity of the
    // quotes (bit i: odd number of quotes in bytes 0..i).
    struct Masks {
        uint64_t quote, newline, cr, separator, parity;
    };

    enum class State : uint8_t { FieldStart, Unquoted, Quoted, QuoteInQuoted };

    // The scan between queries: whole blocks that the parity path takes, with nothing to
    // report. Stops at the first block it cannot take; returns the bytes it took.
    struct Run {
        State state;
        uint64_t last_field_quote;
    };
    using SkimFn = size_t (*)(const uint8_t* p, size_t blocks, uint64_t offset, CsvDialect d,
                              Run& run) noexcept;

  private:
    Masks classify(const uint8_t* p, size_t n) const noexcept;
    // Processes one block of n <= 64 bytes at offset_; returns the terminators (bits of newline
    // bytes outside quotes) whose record end is due now.
    uint64_t fast_block(const Masks& m, size_t n, bool& ok) noexcept;
    uint64_t exact_block(const uint8_t* p, size_t n) noexcept;

    template <class Next> void emit(uint64_t terminator_index, Next& next);

    CsvDialect d_;
    SkimFn skim_;
    State state_ = State::FieldStart;
    bool pending_cr_ = false; // a "\r" ended the last block outside quotes
    uint64_t offset_ = 0;
    uint64_t query_ = kNoQuery;
    uint64_t last_field_quote_ = 0; // offset of the opening quote of the latest quoted field
};

template <class Next> void CsvRecordEnds::emit(uint64_t terminator_index, Next& next) {
    if (terminator_index >= query_) query_ = next(terminator_index + 1);
}

template <class Next> void CsvRecordEnds::feed(Bytes piece, Next&& next) {
    const uint8_t* p = piece.data();
    size_t left = piece.size();
    while (left != 0) {
        // Blocks wholly before the query, with no "\r" pending, go through the skim loop.
        if (!pending_cr_ && left >= 64 && (query_ == kNoQuery || query_ >= offset_ + 64)) {
            const uint64_t before = query_ == kNoQuery ? left : query_ - offset_;
            const size_t blocks = static_cast<size_t>(std::min<uint64_t>(left, before) / 64);
            if (blocks != 0) {
                Run run{state_, last_field_quote_};
                const size_t took = skim_(p, blocks, offset_, d_, run);
                state_ = run.state;
                last_field_quote_ = run.last_field_quote;
                offset_ += took;
                p += took;
                left -= took;
                if (left == 0) break;
            }
        }
        const size_t n = left < 64 ? left : 64;
        const Masks m = classify(p, n);
        // A "\r" at the end of the previous block ends a record unless this block starts "\n".
        if (pending_cr_) {
            pending_cr_ = false;
            if ((m.newline & 1) == 0) emit(offset_ - 1, next);
        }
        bool ok = true;
        uint64_t terminators = fast_block(m, n, ok);
        if (!ok) terminators = exact_block(p, n);
        while (terminators != 0 && offset_ + 63 >= query_) {
            const uint64_t at = offset_ + static_cast<uint64_t>(__builtin_ctzll(terminators));
            emit(at, next);
            terminators &= terminators - 1;
        }
        offset_ += n;
        p += n;
        left -= n;
    }
}

template <class Next> Result<bool, IoError> CsvRecordEnds::finish(Next&& next) {
    if (pending_cr_) {
        pending_cr_ = false;
        emit(offset_ - 1, next);
    }
    if (state_ == State::Quoted)
        return unexpected(IoError::unterminated_quote(last_field_quote_));
    return true;
}

// Partition cuts of len bytes of CSV data fed in order (pieces as CsvRecordEnds::feed wants).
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

// Record-aligned cuts of CSV data in memory, with the rules of the byte delimiter '\n': chunks
// end after the first record end whose newline lies at or after start + target; partition
// targets stay where a record ends exactly, or move to the end of the next record.
Result<Ranges, IoError> find_csv_chunk_boundaries(Bytes data, uint64_t target_size, CsvDialect d);
Result<Ranges, IoError> find_csv_partition_boundaries(Bytes data, uint64_t count, CsvDialect d);

} // namespace tavrik
