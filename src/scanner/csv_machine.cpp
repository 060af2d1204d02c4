/*
 * Checks that a dialect's special bytes can be told apart, and runs the record rule one byte at a
 * time. csv_exact resumes from the state and offset in the scan and writes both back at the end,
 * so calls over adjoining stretches read as one pass. Only a "\r" as the last byte leaves
 * something open, which the state carries over.
 */
#include "scanner/csv_machine.h"

namespace tavrik {

// The first fault found wins. The escape byte is compared only with has_escape, so its default of
// 0 cannot clash.
CsvDialectFault csv_dialect_fault(CsvDialect d) noexcept {
    using B = CsvDialectFault::Byte;
    if (d.quote == '\n' || d.quote == '\r') return {"quote must not be a newline", B::Quote};
    if (d.separator == '\n' || d.separator == '\r')
        return {"separator must not be a newline", B::Separator};
    if (d.quote == d.separator) return {"quote and separator must differ", B::Separator};
    if (d.has_escape) {
        if (d.escape == '\n' || d.escape == '\r')
            return {"escape must not be a newline", B::Escape};
        if (d.escape == d.quote) return {"escape and quote must differ", B::Escape};
        if (d.escape == d.separator) return {"escape and separator must differ", B::Escape};
    }
    return {};
}

namespace detail {

uint64_t csv_exact(const uint8_t* p, size_t n, const CsvDialect& d, CsvScan& s) noexcept {
    using S = CsvState;
    const bool bom = csv_skips_bom(d);
    uint64_t ends = 0;
    S st = s.state;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        // In this switch, continue means the byte is used up, while break hands the same byte to
        // the code below, to be read in the new state.
        switch (st) {
        case S::Start:
            if (bom && c == 0xef) {
                st = S::Bom1;
                continue;
            }
            break; // read as FieldStart below
        case S::Bom1:
        case S::Bom2:
            if (bom && c == (st == S::Bom1 ? 0xbb : 0xbf)) {
                st = st == S::Bom1 ? S::Bom2 : S::FieldStart;
                continue;
            }
            st = S::Unquoted; // the bytes so far were the first field's
            break;
        case S::Quoted:
            if (d.has_escape && c == d.escape)
                st = S::EscapedQuoted;
            else if (c == d.quote)
                st = d.doublequote ? S::QuoteInQuoted : S::Unquoted;
            continue;
        case S::EscapedQuoted:
            st = S::Quoted;
            continue;
        case S::EscapedUnquoted:
            st = S::Unquoted;
            continue;
        case S::QuoteInQuoted:
            if (c == d.quote) {
                st = S::Quoted; // a doubled quote
                continue;
            }
            st = S::Unquoted; // an escape here is an ordinary byte
            if (c != d.separator && c != '\n' && c != '\r') continue;
            break;
        case S::AfterCr:
            if (c == '\n') {
                ends |= uint64_t{1} << i;
                st = S::FieldStart;
                continue;
            }
            // The "\r" was the byte before, so its bit is set late: "a\rb" sets bit 1, "a\r\n"
            // sets bit 2. At i == 0 it lay in an earlier call and has no bit here.
            if (i != 0) ends |= uint64_t{1} << (i - 1);
            st = S::FieldStart;
            break;
        case S::FieldStart:
        case S::Unquoted:
            break;
        }
        // FieldStart or Unquoted (Start reads as FieldStart).
        if (c == d.quote && st != S::Unquoted) {
            // s.offset still holds the offset of p[0] here, as it advances only after the loop.
            // The value is not cleared when the field closes.
            s.open_quote = s.offset + i;
            st = S::Quoted;
        } else if (d.has_escape && c == d.escape) {
            st = S::EscapedUnquoted;
        } else if (c == '\n') {
            ends |= uint64_t{1} << i;
            st = S::FieldStart;
        } else if (c == '\r') {
            st = S::AfterCr;
        } else {
            st = c == d.separator ? S::FieldStart : S::Unquoted;
        }
    }
    s.state = st;
    s.offset += n;
    return ends;
}

} // namespace detail

} // namespace tavrik
