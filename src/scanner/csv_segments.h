// CSV partition cuts from segments read independently, so that threads (or hosts) can each read
// a part of the data.
//
// Whether a newline ends a record depends on the state of the reading where the segment
// begins, which only the segments before it decide. So a segment is read from every state it
// may begin in (CsvSegmentReader): the readings go through each piece one after another and
// merge as soon as they reach the same state, which most data brings about within a field or
// two (a reading inside quotes of data without quotes goes on, at little cost). Each reading keeps
// its exit state and, for the partition targets, the record ends the segment holds. Composing the
// summaries left to right (compose_csv_segments) picks, for each segment, the outcome of the state
// the segments before it end in: exactly the cuts of one reading of the whole data, unterminated
// quotes included. Memory: a few record ends per target, per state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/csv_entry_readings.h"
#include "scanner/csv_outcome.h"
#include "scanner/csv_records.h"

namespace tavrik {

// Segments shorter than this are not worth a thread of their own.
inline constexpr uint64_t kCsvMinSegmentBytes = uint64_t{1} << 20;

// Reads the segment [begin, end) of len bytes of CSV data, fed in order, from every state a
// reading can be in at begin, for the partition targets of `count` parts (those in
// (begin, end]).
class CsvSegmentReader {
  public:
    CsvSegmentReader(CsvDialect d, uint64_t begin, uint64_t end, uint64_t len, uint64_t count);

    // The segment's next bytes, of any length.
    void feed(Bytes piece);

    // All of `data`, in pieces small enough that readings that met soon stop costing.
    void feed_all(Bytes data);

    // The outcome for a reading that enters in `entry`, or null when no reading can (a
    // byte-order mark state past offset 2). Call after all of the segment has been fed.
    const CsvOutcome* outcome(CsvState entry) const;

  private:
    struct Targets {
        bool first_found = false;
        uint64_t target = 0; // index of its next unanswered target
    };
    // Each reading's sink state is its query: the least of its entries' next queries.
    using Readings = detail::CsvEntryReadings<uint64_t, Targets>;

    uint64_t next_query(const Readings::Entry& e) const noexcept;
    void record(size_t reading, uint64_t end);

    CsvDialect d_;
    detail::CsvKernel kernel_;
    uint64_t begin_, end_, len_, n_;
    uint64_t first_target_, end_target_; // targets [first_target_, end_target_) lie in the segment
    Readings readings_;
};

// Counts the record ends of a segment that begins at `begin`, fed in order, from every state a
// reading can be in there: the counting twin of CsvSegmentReader, for record counts split among
// threads.
class CsvSegmentCounter {
  public:
    CsvSegmentCounter(CsvDialect d, uint64_t begin);

    void feed(Bytes piece);
    void feed_all(Bytes data);

    // The outcome for a reading that enters in `entry` (its `ends` counted), or null when none
    // can.
    const CsvOutcome* outcome(CsvState entry) const;

    // The segment's last byte, when it has any.
    std::optional<uint8_t> last_byte() const noexcept { return last_byte_; }

  private:
    // Each reading's sink state is its count; an entry's count is its base plus the count of the
    // reading it follows (mod 2^64).
    using Readings = detail::CsvEntryReadings<uint64_t, uint64_t>;

    CsvDialect d_;
    detail::CsvKernel kernel_;
    Readings readings_;
    std::optional<uint8_t> last_byte_;
};

// The record count (record ends, plus one for bytes after the last) of len bytes from the
// counters of consecutive segments that tile them, or the error of an unterminated quoted field.
Result<uint64_t, IoError> compose_csv_counts(std::span<const CsvSegmentCounter* const> segments,
                                             uint64_t len);

// The partition cuts of len bytes from the readers of consecutive segments that tile them, or
// the error of an unterminated quoted field.
Result<Ranges, IoError> compose_csv_segments(std::span<const CsvSegmentReader* const> segments,
                                             uint64_t len, uint64_t count);

// Cuts len bytes of CSV data at `splits` (rising, inside (0, len)) into segments and reads each
// on a thread of its own (the first on the calling thread; any on it when no thread can be had)
// through feed(begin, end, reader), which feeds the reader the segment's bytes and returns the
// error that stopped it, if any. Then composes the readers: the cuts of one reading of the whole
// data, or the first failing segment's error.
using CsvSegmentFeed =
    std::function<std::optional<IoError>(uint64_t begin, uint64_t end, CsvSegmentReader& reader)>;
Result<Ranges, IoError> read_csv_segments(CsvDialect d, uint64_t len, uint64_t count,
                                          std::span<const uint64_t> splits,
                                          const CsvSegmentFeed& feed);

// How many segments len bytes are cut into for `threads` (0: the available cores): 1 when they
// are not worth cutting.
unsigned csv_segment_count(uint64_t len, unsigned threads) noexcept;

// parts - 1 split points that cut len bytes into parts segments of nearly equal length.
std::vector<uint64_t> csv_even_splits(uint64_t len, unsigned parts);

// The record count of len bytes of CSV data cut at `splits` (rising, inside (0, len)), each
// segment counted on a thread of its own through feed(begin, end, counter), as
// read_csv_segments reads them.
using CsvCountFeed =
    std::function<std::optional<IoError>(uint64_t begin, uint64_t end, CsvSegmentCounter& counter)>;
Result<uint64_t, IoError> count_csv_segments(CsvDialect d, uint64_t len,
                                             std::span<const uint64_t> splits,
                                             const CsvCountFeed& feed);

// Partition cuts of CSV data in memory, with the rules of the byte delimiter '\n': targets stay
// where a record ends exactly, or move to the end of the next record. The data is split among
// `threads` threads (0: the available cores, 1: one reading on the calling thread); the cuts are
// the same for every count.
Result<Ranges, IoError> find_csv_partition_boundaries(Bytes data, uint64_t count, CsvDialect d,
                                                      unsigned threads = 1);

// find_csv_partition_boundaries with the data cut at `splits` (rising, inside (0, len)), each
// segment read on a thread of its own (the first on the calling thread).
Result<Ranges, IoError> cut_csv_segments(Bytes data, uint64_t count, CsvDialect d,
                                         std::span<const uint64_t> splits);

} // namespace tavrik
