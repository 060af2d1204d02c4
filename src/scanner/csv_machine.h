// The CSV record rule as a state machine, and the kernels that run it over 64-byte blocks.
//
// A record ends at "\n", at "\r\n" (after the "\n") or at a "\r" not followed by "\n", outside
// quoted fields. A field is quoted when its first byte is the quote. Inside it, a doubled quote
// stands for one quote (with doublequote; without it, a quote always closes the field), and a
// single quote closes it; the field then goes on unquoted, where a quote is an ordinary byte
// (5"3). With an escape byte, the byte after an escape is literal, inside quotes or not; right
// after a closing quote the escape is an ordinary byte, as in Python's csv module and pandas.
// A UTF-8 byte-order mark at offset 0 is not part of the first field.
//
// The reading between two bytes is one CsvState, so the effect of a stretch of data on the
// reading is a function of the state it starts in: stretches can be read independently from
// every state and put together afterwards (csv_segments.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrik {

struct CsvDialect {
    uint8_t quote = '"';
    uint8_t separator = ',';
    uint8_t escape = 0;      // read only when has_escape
    bool has_escape = false; // escape makes the next byte literal (csv.escapechar)
    bool doublequote = true; // "" inside a quoted field stands for one quote
};

// Why a dialect cannot cut records: the message and the byte of the dialect it refuses.
struct CsvDialectFault {
    enum class Byte { Quote, Separator, Escape };
    const char* message = nullptr; // null for a dialect that can cut records
    Byte byte = Byte::Quote;
    explicit operator bool() const noexcept { return message != nullptr; }
};
CsvDialectFault csv_dialect_fault(CsvDialect d) noexcept;

// Its message alone, or null.
inline const char* csv_dialect_error(CsvDialect d) noexcept {
    return csv_dialect_fault(d).message;
}

enum class CsvState : uint8_t {
    FieldStart,      // a field begins with the next byte
    Unquoted,        // inside a field that is not quoted (or no longer is)
    Quoted,          // inside a quoted field
    QuoteInQuoted,   // just after a quote that closed a quoted field (doublequote only)
    EscapedUnquoted, // just after an escape outside quotes
    EscapedQuoted,   // just after an escape inside quotes
    AfterCr,         // just after a "\r" outside quotes: a record ends here unless "\n" follows
    Start,           // offset 0: a byte-order mark may follow
    Bom1,            // after the byte-order mark's first byte at offset 0
    Bom2,            // after its second byte
};
inline constexpr size_t kCsvStates = 10;

inline bool csv_inside_quotes(CsvState s) noexcept {
    return s == CsvState::Quoted || s == CsvState::EscapedQuoted;
}

// Whether a byte-order mark at offset 0 is skipped: not when the dialect gives one of its bytes
// a meaning (such a dialect is not UTF-8 text anyway).
inline bool csv_skips_bom(const CsvDialect& d) noexcept {
    auto bom = [](uint8_t b) { return b == 0xef || b == 0xbb || b == 0xbf; };
    return !bom(d.quote) && !bom(d.separator) && !(d.has_escape && bom(d.escape));
}

// The reading at a point of the data.
struct CsvScan {
    CsvState state = CsvState::Start;
    uint64_t offset = 0;     // of the next byte
    uint64_t open_quote = 0; // the opening quote of the latest quoted field, while inside it
};

// Whether a record ends at s.offset, owed by a "\r" just before it: the next byte is not "\n".
inline bool csv_end_owed(const CsvScan& s, uint8_t next) noexcept {
    return s.state == CsvState::AfterCr && next != '\n';
}

namespace detail {

// Both kernels read p[0 .. 64 * blocks) or p[0 .. n) and nothing else, from any state. Blocks
// that the vector scan cannot decide alone (the first block of the data, while a byte-order mark
// may be pending; an escape right after a quote, with doublequote) go through csv_exact.
//
// skim: reads whole blocks, updating each of the `count` readings at s (all at one offset),
// without reporting record ends: the classification of each block is shared by all of them.
// Stops before the first block in which a record end would be reported to a reading whose bit
// is set in `watch` (including the end at the block's offset owed by an entering AfterCr), and
// returns the number of blocks read.
using CsvSkimFn = size_t (*)(const uint8_t* p, size_t blocks, const CsvDialect& d, CsvScan* s,
                             size_t count, uint32_t watch) noexcept;
// block: reads n (1..64) bytes and returns their record ends: bit i when a record ends just
// after byte i. The record end at s.offset itself, owed by an entering AfterCr when byte 0 is
// not "\n", is the caller's.
using CsvBlockFn = uint64_t (*)(const uint8_t* p, size_t n, const CsvDialect& d,
                                CsvScan& s) noexcept;

// count: reads whole blocks of one reading and returns its record ends there, the ends owed by
// an entering AfterCr at each block's offset included.
using CsvCountFn = uint64_t (*)(const uint8_t* p, size_t blocks, const CsvDialect& d,
                                CsvScan& s) noexcept;

struct CsvKernel {
    CsvSkimFn skim;
    CsvBlockFn block;
    CsvCountFn count;
};

// One per instruction set (kernels/csv_<isa>.cpp); the kernel table picks one (kernel_table.h).
extern const CsvKernel kCsvWord;
extern const CsvKernel kCsvSse2;
extern const CsvKernel kCsvAvx2;
extern const CsvKernel kCsvAvx512;

// The machine byte by byte over n (1..64) bytes, from any state; returns what block returns.
uint64_t csv_exact(const uint8_t* p, size_t n, const CsvDialect& d, CsvScan& s) noexcept;

} // namespace detail
} // namespace tavrik
