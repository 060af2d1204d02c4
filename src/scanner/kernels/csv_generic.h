// The CSV block scan, written once over a classifier C and compiled once per instruction set:
// each kernels/csv_<isa>.cpp includes this file inside its own namespace (and target region),
// after defining C. No include guard, on purpose.
//
// A classifier C provides:
//   Splats(d)                   what classify needs of the dialect, prepared once per call
//   classify(p, splats) -> Raw  masks of the 64 bytes at p (bit i: byte i)
//   prefix_xor(x)               bit i: parity of bits 0..i of x
//
// The algorithm, per block, with no fallback for quotes inside unquoted fields:
// 1. Escapes. A byte is escaped when an odd run of escapes precedes it (the run lengths come
//    from two additions, one for runs starting at even bits, one for odd). Escaped bytes are
//    ordinary. With doublequote, an escape right after a quote may follow a closing quote, where
//    it is an ordinary byte: such a block goes through csv_exact.
// 2. Runs of quotes. A run that follows a field edge (separator, newline, or the block's start in
//    FieldStart) toggles inside/outside once per quote. A run after any other byte is either
//    dead (outside: 5"3) or live (inside: it closes the field or doubles quotes); an even run
//    leaves inside/outside as it was either way, and an odd one ends outside either way. So its
//    last quote is a reset to outside, whatever came before. Without doublequote, every run
//    ends outside except a single quote after an edge, which toggles.
// 3. inside = parity of the toggles since the last reset: prefix_xor(toggles) P, corrected by
//    P at the last reset at or before each bit (filled forward from each reset with a carry
//    that runs through the bits that are not resets), and by the entry state before the first.
// 4. Record ends are unescaped newlines outside quotes ("\r" only when no "\n" follows it); the
//    exit state is read off the last byte.
// Without escapes, a block of one reading first tries two shortcuts: where every run of quotes
// that begins outside quotes follows a field edge (each field quoted whole or not at all),
// inside is the plain parity of the quotes; where no quote follows a field edge and the block is
// entered outside, nothing is inside.

struct Raw {
    uint64_t quote, nl, cr, edge, esc; // edge: the separator, "\n" and "\r"
};

// One byte shuffle finds the three field edges when the separator's low four bits differ from
// those of "\n" and "\r" and it is below 0x80: byte b is an edge when it equals entry b & 15 of
// the table. A shuffle gives 0 for the bytes from 0x80 up, and the other entries hold no byte
// below 0x80, so nothing else matches.
struct EdgeTable {
    bool usable;
    uint8_t bytes[16];
};

inline EdgeTable edge_table(uint8_t separator) noexcept {
    EdgeTable t{};
    for (uint8_t& b : t.bytes)
        b = 0xff;
    t.bytes['\n' & 15] = '\n';
    t.bytes['\r' & 15] = '\r';
    const unsigned low = separator & 15u;
    t.usable = separator < 0x80 && low != ('\n' & 15) && low != ('\r' & 15);
    if (t.usable) t.bytes[low] = separator;
    return t;
}

inline constexpr uint64_t kEvenBits = 0x5555555555555555ULL;

// The line ends of a block, as record ends outside quotes: every "\n", and every "\r" not
// followed by "\n" in the block (one at its last byte waits for the next block's first).
inline uint64_t line_ends(uint64_t nl, uint64_t cr) noexcept {
    return nl | (cr & ~(nl >> 1));
}

// The record ends of a whole block outside its bytes inside quotes; cr_last: its last byte is a
// "\r" outside quotes, whose record end waits for the next block.
inline uint64_t ends_outside(uint64_t nl, uint64_t cr, uint64_t inside, uint64_t cr_last) noexcept {
    return line_ends(nl, cr) & ~inside & ~(cr_last << 63);
}

// 1 when a record ends at a whole block's offset: a "\r" ended the block before (cr_before) and
// the block does not begin with "\n".
inline uint64_t owed_end(uint64_t cr_before, uint64_t nl) noexcept {
    return cr_before & ~nl & 1;
}

inline unsigned highest_bit(uint64_t x) noexcept {
    return 63u - static_cast<unsigned>(__builtin_clzll(x));
}

// The length of the run of ones in x that ends at bit `last` (bit `last` is set).
inline unsigned run_ending_at(uint64_t x, unsigned last) noexcept {
    const uint64_t above = ~(x << (63 - last));
    return above == 0 ? 64u : static_cast<unsigned>(__builtin_clzll(above));
}

// Bits just after the odd-length runs of ones in x whose first bits are `starts`; runs that
// reach past bit 63 give nothing.
inline uint64_t after_odd_runs(uint64_t x, uint64_t starts) noexcept {
    const uint64_t even_ends = (x + (starts & kEvenBits)) & ~x;
    const uint64_t odd_ends = (x + (starts & ~kEvenBits)) & ~x;
    return (even_ends & ~kEvenBits) | (odd_ends & kEvenBits);
}

// What the runs of quotes of a block do (steps 2 and 3 above), for an entry state that puts a
// field edge before byte 0 (edge_in = 1) or not.
struct Runs {
    uint64_t edge_before, parity, at_reset, before_first_reset;
};

template <class C, bool kDoubleQuote>
inline Runs quote_runs(uint64_t q, uint64_t edge, uint64_t valid, uint64_t edge_in) noexcept {
    const uint64_t edge_before = (edge << 1) | edge_in;
    const uint64_t run_starts = q & ~(q << 1);
    uint64_t toggles, resets;
    if constexpr (kDoubleQuote) {
        const uint64_t plain_starts = run_starts & ~edge_before;
        toggles = q & ~(q + (run_starts & edge_before));
        resets = (after_odd_runs(q, plain_starts) & valid) >> 1;
    } else {
        const uint64_t run_ends = q & ~(q >> 1);
        toggles = run_starts & run_ends & edge_before;
        resets = run_ends & ~toggles;
    }
    const uint64_t parity = C::prefix_xor(toggles);
    const uint64_t one_resets = parity & resets;
    const uint64_t not_resets = ~resets;
    const uint64_t at_reset =
        ((((not_resets + (one_resets << 1)) ^ not_resets) & not_resets) | one_resets);
    return {edge_before, parity, at_reset, (resets & (0 - resets)) - 1};
}

// One block of n (1..64) bytes whose masks are m (bits n..63 may be anything). Updates s and
// returns the record ends, as CsvBlockFn does.
template <class C, bool kEscape, bool kDoubleQuote>
inline uint64_t scan_masks(const Raw& m, size_t n, CsvScan& s, bool& ok) noexcept {
    using S = CsvState;
    const S state = s.state;
    const unsigned last = static_cast<unsigned>(n - 1);
    const uint64_t last_bit = uint64_t{1} << last;
    const uint64_t valid = n == 64 ? ~uint64_t{0} : (last_bit << 1) - 1;

    // No quote and no escape (the common block): inside quotes nothing happens; outside, every
    // newline ends a record and the last byte gives the state.
    if (((m.quote | (kEscape ? m.esc : 0)) & valid) == 0 && state != S::EscapedUnquoted &&
        state != S::EscapedQuoted) {
        s.offset += n;
        if (state == S::Quoted) return 0;
        const uint64_t nl = m.nl & valid, cr = m.cr & valid;
        uint64_t ends = line_ends(nl, cr);
        if ((cr & last_bit) != 0) {
            s.state = S::AfterCr;
            ends &= ~last_bit;
        } else {
            s.state = (m.edge & last_bit) != 0 ? S::FieldStart : S::Unquoted;
        }
        return ends;
    }

    uint64_t escaped = 0;
    bool escape_pending = false; // the last byte is an escape that escapes the next one
    if constexpr (kEscape) {
        const uint64_t carry_in = state == S::EscapedUnquoted || state == S::EscapedQuoted;
        const uint64_t e = m.esc & valid & ~carry_in;
        const uint64_t starts = e & ~(e << 1);
        escaped = ((after_odd_runs(e, starts) | carry_in) & valid);
        if constexpr (kDoubleQuote) {
            const uint64_t q = m.quote & valid & ~escaped;
            if ((starts & ((q << 1) | (state == S::QuoteInQuoted ? 1 : 0))) != 0) {
                ok = false;
                return 0;
            }
        }
        if ((e & last_bit) != 0) escape_pending = (run_ending_at(e, last) & 1) != 0;
    }
    const uint64_t q = m.quote & valid & ~escaped;
    const uint64_t nl = m.nl & valid & ~escaped;
    const uint64_t cr = m.cr & valid & ~escaped;
    const uint64_t edge = m.edge & valid & ~escaped;

    const bool field_start = state == S::FieldStart || state == S::AfterCr;
    // The entry state matters to the runs of quotes only through byte 0. Both outcomes are
    // worked out and one is picked, so that the work on a block does not wait for the state
    // after the previous one: the chain from block to block is a few operations long.
    const Runs with_edge = quote_runs<C, kDoubleQuote>(q, edge, valid, 1);
    const Runs without = quote_runs<C, kDoubleQuote>(q, edge, valid, 0);
    const bool edge_in = field_start || state == S::QuoteInQuoted;
    const uint64_t edge_before = edge_in ? with_edge.edge_before : without.edge_before;
    const uint64_t parity = edge_in ? with_edge.parity : without.parity;
    const uint64_t at_reset = edge_in ? with_edge.at_reset : without.at_reset;
    const uint64_t before_first_reset =
        edge_in ? with_edge.before_first_reset : without.before_first_reset;
    const bool inside_in = csv_inside_quotes(state);
    const uint64_t inside = parity ^ at_reset ^ (inside_in ? before_first_reset : 0);

    // The state after the last byte, without branches in the common cases (its class is as
    // random as the data).
    const bool in_last = (inside & last_bit) != 0;
    const bool cr_last = !in_last && (cr & last_bit) != 0; // the record end waits for the next byte
    uint64_t ends = line_ends(nl, cr) & ~inside & ~(cr_last ? last_bit : 0);
    S next = in_last                  ? S::Quoted
             : cr_last                ? S::AfterCr
             : (edge & last_bit) != 0 ? S::FieldStart
                                      : S::Unquoted;
    if (escape_pending) {
        next = in_last ? S::EscapedQuoted : S::EscapedUnquoted;
    } else if ((q & last_bit) != 0) {
        if constexpr (kDoubleQuote) {
            // The run of quotes that ends the block may go on in the next one.
            const unsigned run = run_ending_at(q, last);
            const unsigned first = last + 1 - run;
            if ((edge_before >> first & 1) != 0)
                next = in_last ? S::Quoted : S::QuoteInQuoted;
            else if (!in_last)
                next = S::Unquoted; // dead quotes
            else
                next = (run & 1) != 0 ? S::QuoteInQuoted : S::Quoted;
        } else {
            next = in_last ? S::Quoted : S::Unquoted;
        }
    }
    // The field a reading is in (or, after its closing quote, may go back into) opened last.
    const uint64_t opens = q & ((edge << 1) | (field_start ? 1 : 0)) & inside;
    const bool keep = csv_inside_quotes(next) || next == S::QuoteInQuoted;
    s.open_quote = keep && opens != 0 ? s.offset + highest_bit(opens | 1) : s.open_quote;
    s.state = next;
    s.offset += n;
    return ends;
}

// One block through the vector scan, or through csv_exact when it cannot decide it.
template <class C, bool kEscape, bool kDoubleQuote>
inline uint64_t scan_block(const uint8_t* p, const Raw& m, size_t n, const CsvDialect& d,
                           CsvScan& s) noexcept {
    bool ok = s.state < CsvState::Start;
    uint64_t ends = ok ? scan_masks<C, kEscape, kDoubleQuote>(m, n, s, ok) : 0;
    if (!ok) {
        // Through a copy: a reading whose address escapes would live in memory in the hot loop.
        CsvScan copy = s;
        ends = csv_exact(p, n, d, copy);
        s = copy;
    }
    return ends;
}

// One reading without an escape byte, kept in a few bits between blocks so that a block is read
// without a branch on its bytes (their classes are as random as the data, and a mispredicted
// branch costs more than the block). Every state but the byte-order mark ones follows from
// whether the reading is inside quotes, just after a closing quote (QuoteInQuoted), after a
// "\r" (AfterCr), and whether the last byte was a separator or newline (edge).
//
// What a run of quotes does depends on the byte before it only through whether that byte is a
// field edge, and, inside quotes, not even through that: so the runs of a block are worked out
// from the previous block's last byte, before its state is known, and the state enters each
// block through a few operations. The one exception, a block that begins with a quote right
// after a closing quote, takes a second look.
struct FastReading {
    uint64_t inside = 0; // Quoted
    uint64_t qq = 0;     // QuoteInQuoted
    uint64_t cr = 0;     // AfterCr
    uint64_t edge = 0;   // the last byte was a separator or newline (or none was read)
    uint64_t offset = 0;
    uint64_t open_quote = 0;

    explicit FastReading(const CsvScan& s) noexcept
        : inside(s.state == CsvState::Quoted), qq(s.state == CsvState::QuoteInQuoted),
          cr(s.state == CsvState::AfterCr), offset(s.offset), open_quote(s.open_quote) {
        edge = s.state == CsvState::FieldStart || cr != 0;
    }
    CsvScan scan() const noexcept {
        using S = CsvState;
        const S state = inside != 0 ? S::Quoted
                        : qq != 0   ? S::QuoteInQuoted
                        : cr != 0   ? S::AfterCr
                        : edge != 0 ? S::FieldStart
                                    : S::Unquoted;
        return {state, offset, open_quote};
    }
};

// One whole block of a FastReading; returns the record ends as scan_masks does (the end owed by
// an entering AfterCr is the caller's).
// Inlined always: called once a block, it is worth its size at every call.
template <class C, bool kDoubleQuote>
[[gnu::always_inline]] inline uint64_t fast_block(const Raw& m, FastReading& r) noexcept {
    const uint64_t q = m.quote, nl = m.nl, cr = m.cr, edge = m.edge;
    const uint64_t edge_before = (edge << 1) | r.edge;
    if constexpr (kDoubleQuote) {
        // The common case of quoted data: every quote toggles inside and outside. That is right
        // exactly when each run of quotes that begins outside follows a field edge; a quote
        // before byte 0 is known only after a closing quote (qq), and any other one there is
        // taken to start a run, which then refuses unless it follows an edge.
        const uint64_t run_starts = q & ~((q << 1) | r.qq);
        const uint64_t inside = C::prefix_xor(q) ^ (0 - r.inside);
        const uint64_t opening = run_starts & inside;
        if ((opening & ~edge_before) == 0) {
            const uint64_t in_last = inside >> 63;
            const uint64_t cr_last = (cr >> 63) & (in_last ^ 1);
            const uint64_t ends = ends_outside(nl, cr, inside, cr_last);
            const uint64_t opens = opening & edge_before;
            const uint64_t take = 0 - ((opens | (0 - opens)) >> 63);
            r.open_quote = ((r.offset + highest_bit(opens | 1)) & take) | (r.open_quote & ~take);
            r.inside = in_last;
            r.qq = (q >> 63) & (in_last ^ 1);
            r.cr = cr_last;
            r.edge = edge >> 63;
            r.offset += 64;
            return ends;
        }
    }
    // Else, entered outside quotes (and not where a run of quotes goes on), with no quote after
    // a field edge: every quote is an ordinary byte (5"3), and every newline ends a record.
    if ((r.inside | (q & r.qq & 1) | (q & edge_before)) == 0) {
        const uint64_t cr_last = cr >> 63;
        r.qq = 0;
        r.cr = cr_last;
        r.edge = edge >> 63;
        r.offset += 64;
        return ends_outside(nl, cr, 0, cr_last);
    }
    Runs runs = quote_runs<C, kDoubleQuote>(q, edge, ~uint64_t{0}, r.edge);
    if ((q & r.qq) != 0) [[unlikely]]
        runs = quote_runs<C, kDoubleQuote>(q, edge, ~uint64_t{0}, 1); // the run goes on
    const uint64_t inside =
        runs.parity ^ runs.at_reset ^ (runs.before_first_reset & (0 - r.inside));
    const uint64_t in_last = inside >> 63;

    uint64_t inside_out = in_last, qq_out = 0;
    if constexpr (kDoubleQuote) {
        if ((q >> 63) != 0) {
            // A run of quotes that reaches the block's end may go on in the next block: where it
            // follows no field edge, its quotes so far are dead (outside) or close and reopen the
            // field in turn (inside), which the parity above does not count.
            const uint64_t not_q = ~q;
            const unsigned run = not_q == 0 ? 64u : static_cast<unsigned>(__builtin_clzll(not_q));
            const unsigned first = 64u - run;
            const uint64_t toggling = (runs.edge_before >> first) & 1;
            const uint64_t live = (((inside << 1) | r.inside) >> first) & 1;
            inside_out = toggling != 0 ? in_last : live & ((run & 1u) ^ 1u);
            qq_out = (inside_out ^ 1) & (toggling | live);
        }
    }
    const uint64_t outside_last = in_last ^ 1;
    const uint64_t cr_last = (cr >> 63) & outside_last;
    const uint64_t ends = ends_outside(nl, cr, inside, cr_last);
    // The field a reading is in (or, after its closing quote, may go back into) opened last.
    const uint64_t opens = q & ((edge << 1) | r.edge) & inside;
    // Masks, not a condition: compilers turn the condition into branches as random as the data.
    const uint64_t keep = 0 - ((inside_out | qq_out) & ((opens | (0 - opens)) >> 63));
    const uint64_t opened = r.offset + highest_bit(opens | 1);
    r.open_quote = (opened & keep) | (r.open_quote & ~keep);
    r.inside = inside_out;
    r.qq = qq_out;
    r.cr = cr_last;
    r.edge = edge >> 63;
    r.offset += 64;
    return ends;
}

// Reads whole blocks with one FastReading, four at a time where they hold no quote (the common
// stretch: no quote means no change inside quotes and only the last byte's class outside).
// Returns the record ends read when kCount (each AfterCr's owed end included), else 0.
template <class C, bool kDoubleQuote, bool kCount>
inline uint64_t fast_blocks(const uint8_t* p, size_t blocks, const typename C::Splats& splats,
                            FastReading& r) noexcept {
    uint64_t ends = 0;
    auto one = [&](const Raw& m) __attribute__((always_inline)) {
        const uint64_t owed = owed_end(r.cr, m.nl);
        const uint64_t found = fast_block<C, kDoubleQuote>(m, r);
        if constexpr (kCount) ends += owed + static_cast<uint64_t>(__builtin_popcountll(found));
    };
    // A block without quotes, outside them: every newline ends a record.
    auto plain = [&](const Raw& m) __attribute__((always_inline)) {
        const uint64_t owed = owed_end(r.cr, m.nl);
        const uint64_t cr_last = m.cr >> 63;
        if constexpr (kCount)
            ends += owed + static_cast<uint64_t>(
                               __builtin_popcountll(ends_outside(m.nl, m.cr, 0, cr_last)));
        r.cr = cr_last;
        r.edge = m.edge >> 63;
        r.qq = 0;
        r.offset += 64;
    };
    size_t k = 0;
    for (; k + 4 <= blocks; k += 4, p += 256) {
        const Raw m0 = C::classify(p, splats), m1 = C::classify(p + 64, splats);
        const Raw m2 = C::classify(p + 128, splats), m3 = C::classify(p + 192, splats);
        if ((m0.quote | m1.quote | m2.quote | m3.quote) == 0) {
            if (r.inside == 0) {
                plain(m0);
                plain(m1);
                plain(m2);
                plain(m3);
            } else {
                r.edge = m3.edge >> 63;
                r.offset += 256;
            }
            continue;
        }
        one(m0);
        one(m1);
        one(m2);
        one(m3);
    }
    for (; k < blocks; ++k, p += 64)
        one(C::classify(p, splats));
    return ends;
}

// Whole blocks of one reading without reporting record ends (kCount: counting them), through
// FastReading once the reading has left the byte-order mark states.
template <class C, bool kEscape, bool kDoubleQuote, bool kCount>
inline uint64_t read_blocks(const uint8_t* p, size_t blocks, const CsvDialect& d,
                            CsvScan& s) noexcept {
    const typename C::Splats splats(d);
    uint64_t ends = 0;
    size_t k = 0;
    auto exact_block = [&] {
        const uint64_t owed = csv_end_owed(s, p[0]) ? 1 : 0;
        const uint64_t found =
            scan_block<C, kEscape, kDoubleQuote>(p, C::classify(p, splats), 64, d, s);
        ends += owed + static_cast<uint64_t>(__builtin_popcountll(found));
        ++k;
        p += 64;
    };
    if constexpr (!kEscape) {
        while (k < blocks && s.state >= CsvState::Start)
            exact_block();
        if (k == blocks) return kCount ? ends : 0;
        FastReading r(s);
        // A classifier may read several blocks at once (one per vector lane).
        if constexpr (requires { C::kLanes; })
            ends += C::template lanes<kDoubleQuote, kCount>(p, blocks - k, splats, r);
        else
            ends += fast_blocks<C, kDoubleQuote, kCount>(p, blocks - k, splats, r);
        s = r.scan();
    } else {
        while (k < blocks)
            exact_block();
    }
    return kCount ? ends : 0;
}

template <class C, bool kEscape, bool kDoubleQuote>
inline size_t skim_blocks(const uint8_t* p, size_t blocks, const CsvDialect& d, CsvScan* s,
                          size_t count, uint32_t watch) noexcept {
    if (count == 1 && watch == 0) {
        CsvScan one = *s;
        (void)read_blocks<C, kEscape, kDoubleQuote, false>(p, blocks, d, one);
        *s = one;
        return blocks;
    }
    const typename C::Splats splats(d);
    if (count == 1) {
        // One reading, kept in registers.
        CsvScan one = *s;
        size_t k = 0;
        for (; k < blocks; ++k, p += 64) {
            CsvScan next = one;
            const bool owed = csv_end_owed(one, p[0]);
            const uint64_t ends =
                scan_block<C, kEscape, kDoubleQuote>(p, C::classify(p, splats), 64, d, next);
            if (ends != 0 || owed) break;
            one = next;
        }
        *s = one;
        return k;
    }
    for (size_t k = 0; k < blocks; ++k, p += 64) {
        const Raw m = C::classify(p, splats);
        if (watch == 0) {
            for (size_t h = 0; h < count; ++h)
                (void)scan_block<C, kEscape, kDoubleQuote>(p, m, 64, d, s[h]);
            continue;
        }
        // A watched reading that meets a record end leaves the block unread by all.
        CsvScan next[kCsvStates];
        for (size_t h = 0; h < count; ++h) {
            next[h] = s[h];
            const bool owed = csv_end_owed(s[h], p[0]);
            const uint64_t ends = scan_block<C, kEscape, kDoubleQuote>(p, m, 64, d, next[h]);
            if ((watch >> h & 1) != 0 && (ends != 0 || owed)) return k;
        }
        for (size_t h = 0; h < count; ++h)
            s[h] = next[h];
    }
    return blocks;
}

template <class C, bool kEscape, bool kDoubleQuote>
inline uint64_t one_block(const uint8_t* p, size_t n, const CsvDialect& d, CsvScan& s) noexcept {
    const typename C::Splats splats(d);
    if (n == 64) return scan_block<C, kEscape, kDoubleQuote>(p, C::classify(p, splats), 64, d, s);
    // A short block is classified from a copy: never a byte past p + n.
    alignas(64) uint8_t tail[64] = {};
    __builtin_memcpy(tail, p, n);
    return scan_block<C, kEscape, kDoubleQuote>(p, C::classify(tail, splats), n, d, s);
}

template <class C>
size_t skim(const uint8_t* p, size_t blocks, const CsvDialect& d, CsvScan* s, size_t count,
            uint32_t watch) noexcept {
    if (d.has_escape)
        return d.doublequote ? skim_blocks<C, true, true>(p, blocks, d, s, count, watch)
                             : skim_blocks<C, true, false>(p, blocks, d, s, count, watch);
    return d.doublequote ? skim_blocks<C, false, true>(p, blocks, d, s, count, watch)
                         : skim_blocks<C, false, false>(p, blocks, d, s, count, watch);
}

template <class C>
uint64_t block(const uint8_t* p, size_t n, const CsvDialect& d, CsvScan& s) noexcept {
    if (d.has_escape)
        return d.doublequote ? one_block<C, true, true>(p, n, d, s)
                             : one_block<C, true, false>(p, n, d, s);
    return d.doublequote ? one_block<C, false, true>(p, n, d, s)
                         : one_block<C, false, false>(p, n, d, s);
}

template <class C>
uint64_t count_ends(const uint8_t* p, size_t blocks, const CsvDialect& d, CsvScan& s) noexcept {
    if (d.has_escape)
        return d.doublequote ? read_blocks<C, true, true, true>(p, blocks, d, s)
                             : read_blocks<C, true, false, true>(p, blocks, d, s);
    return d.doublequote ? read_blocks<C, false, true, true>(p, blocks, d, s)
                         : read_blocks<C, false, false, true>(p, blocks, d, s);
}

// The kernel over classifier C.
template <class C> constexpr CsvKernel kernel_of() noexcept {
    return {skim<C>, block<C>, count_ends<C>};
}

// prefix_xor by shifts, for classifiers without a carry-less multiplication.
inline uint64_t prefix_xor_by_shifts(uint64_t x) noexcept {
    for (unsigned k = 1; k < 64; k <<= 1)
        x ^= x << k;
    return x;
}
