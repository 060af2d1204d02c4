// What a segment of CSV data does to a reading from every state it may begin in, as a value that
// travels between processes: each host summarises the segment it holds, one host composes the
// summaries left to right into record-aligned cuts, and no host reads more than its own segment.
//
// The byte string (all integers little-endian, fixed width):
//   0  "TVKS"           magic
//   4  u16              format version (kCsvSummaryVersion)
//   6  u8 quote, u8 separator, u8 escape (0 without one), u8 dialect flags (1 escape,
//                       2 no doublequote)
//   10 u8               1 when the segment ends the data
//   11 u8               number of entry states E (those csv_entry_states gives for the offset)
//   12 u32              FNV-1a of all the bytes, this field read as 0
//   16 u64 offset, u64 length of the segment in the data
//   32 E x 24 bytes     u8 entry state, u8 exit state, u8 flags (1 first record end, 2 a record
//                       end at the segment's end, 4 an open quote), 5 zero bytes, u64 first
//                       record end, u64 opening quote of the field open at the exit (else 0)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/csv_machine.h"
#include "scanner/csv_outcome.h"

namespace tavrik {

class CsvSegmentReader;

inline constexpr uint16_t kCsvSummaryVersion = 1;
inline constexpr size_t kCsvSummaryHeaderBytes = 32;
inline constexpr size_t kCsvSummaryEntryBytes = 24;

struct CsvSegmentSummary {
    CsvDialect dialect;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool ends_data = false;
    std::vector<CsvOutcome> entries; // one per csv_entry_states(dialect, offset), in order;
                                     // their answers, target_unanswered and ends unused
};

// The summary of a reader fed all of [offset, offset + length).
CsvSegmentSummary csv_summary_of(const CsvSegmentReader& reader, const CsvDialect& d,
                                 uint64_t offset, uint64_t length, bool ends_data);

// Summarises a segment held in memory.
CsvSegmentSummary summarize_csv_segment(Bytes data, uint64_t offset, bool ends_data,
                                        const CsvDialect& d);

std::vector<uint8_t> encode_csv_summary(const CsvSegmentSummary& s);

// The summary in `bytes`, checked for shape, checksum and consistency and for being made under
// `d`; otherwise the reason (kind Argument), naming it "segment summary <index>".
Result<CsvSegmentSummary, IoError> decode_csv_summary(Bytes bytes, const CsvDialect& d,
                                                      size_t index);

// For each segment, the range from the first record end at or after its offset (0 for the
// first) to the next segment's (the end of the data for the last): the cuts of one reading of
// the whole data, some possibly empty. Fails when the segments do not tile the data from 0 to
// a segment that ends it, or, as one reading would, on a quoted field that never closes.
Result<Ranges, IoError> compose_csv_summaries(std::span<const CsvSegmentSummary> segments);

} // namespace tavrik
