// The AVX-512 CSV kernel: the block scan of csv_generic.h with one 64-byte compare into a mask
// register per byte class (one shuffle and one compare for the field edges), and the quote
// parity by a carry-less multiplication. Compiled for TAVRIK_AVX512_CSV; the kernel table runs it
// only on a CPU with every one of those features.
//
// One reading without an escape byte goes eight blocks (a chunk) at a time, block k's masks in
// lane k of a vector, by the first of these that applies:
// - A chunk entered outside quotes with no quote after a field edge stays outside whatever its
//   quotes (5"3): every newline ends a record, and its runs of quotes are not worked out.
// - Where every quote toggles inside and outside (each field quoted whole or not at all), inside
//   is the plain parity of the quotes; checked first, once the state is known.
// - Otherwise everything that does not depend on the reading's state is worked out for the eight
//   lanes at once, as fast_block does for one block: the toggles and resets of the runs of
//   quotes, their parity, and for each lane whether its last byte is inside quotes as an affine
//   map of whether its first is (exit = exit_if_outside ^ (exit_follows_entry & entry)). The
//   maps are composed across the lanes with the reset-and-fill arithmetic of csv_generic.h on
//   eight bits, which gives each lane's entry state, its masks and the exit state. A run of
//   quotes that crosses from one lane into the next is read whole.
// - A chunk that begins with a quote right after the closing quote that ended the chunk before
//   (QuoteInQuoted) reads that run as one after a field edge, as fast_block does: it goes on
//   toggling. A block of 64 quotes sends the chunk through fast_block one block at a time.

// g++ 12 warns that the vector shifts and logic of its own AVX-512 header use an uninitialised
// value (the undefined vector they start from; "maybe" at -O2 and -O3, "is used" at -O1): a false
// warning, which the header's lines carry, so it is silenced before the header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scanner/csv_machine.h"
#include "scanner/kernels/target_region.h"

TAVRIK_TARGET_BEGIN(TAVRIK_AVX512_CSV)
namespace tavrik::detail {
namespace csv_avx512 {

#include "scanner/kernels/csv_generic.h"

struct Classifier {
    struct Splats {
        __m512i quote, nl, cr, sep, esc, edges;
        bool has_escape, edges_by_table;
        uint8_t separator;
        explicit Splats(const CsvDialect& d) noexcept
            : quote(_mm512_set1_epi8(static_cast<char>(d.quote))), nl(_mm512_set1_epi8('\n')),
              cr(_mm512_set1_epi8('\r')), sep(_mm512_set1_epi8(static_cast<char>(d.separator))),
              esc(_mm512_set1_epi8(static_cast<char>(d.escape))), has_escape(d.has_escape),
              separator(d.separator) {
            const EdgeTable t = edge_table(d.separator);
            edges =
                _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.bytes)));
            edges_by_table = t.usable;
        }
    };
    // The separators and line ends of v: one shuffle and one compare where the table serves.
    static __mmask64 edges(__m512i v, const Splats& s) noexcept {
        if (s.edges_by_table) return _mm512_cmpeq_epi8_mask(v, _mm512_shuffle_epi8(s.edges, v));
        return _kor_mask64(
            _kor_mask64(_mm512_cmpeq_epi8_mask(v, s.nl), _mm512_cmpeq_epi8_mask(v, s.cr)),
            _mm512_cmpeq_epi8_mask(v, s.sep));
    }
    // The masks go to general registers at once: left in mask registers, the bit arithmetic of
    // the scan is compiled to mask instructions, which run on fewer ports.
    static uint64_t gpr(__mmask64 k) noexcept {
        uint64_t x = _cvtmask64_u64(k);
        __asm__("" : "+r"(x));
        return x;
    }
    static Raw classify(const uint8_t* p, const Splats& s) noexcept {
        const __m512i v = _mm512_loadu_si512(p);
        return {gpr(_mm512_cmpeq_epi8_mask(v, s.quote)), gpr(_mm512_cmpeq_epi8_mask(v, s.nl)),
                gpr(_mm512_cmpeq_epi8_mask(v, s.cr)), gpr(edges(v, s)),
                s.has_escape ? gpr(_mm512_cmpeq_epi8_mask(v, s.esc)) : 0};
    }
    static uint64_t prefix_xor(uint64_t x) noexcept {
        const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                                     _mm_set1_epi8(-1), 0);
        return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    }

    static constexpr bool kLanes = true;
    template <bool kDoubleQuote, bool kCount>
    static uint64_t lanes(const uint8_t* p, size_t blocks, const Splats& s,
                          FastReading& r) noexcept;
};

namespace {

// Bit k: whether lane k of v has any of the bits of `bits`.
uint32_t lanes_with(__m512i v, __m512i bits) noexcept {
    return _mm512_test_epi64_mask(v, bits);
}

// prefix_xor of each of the eight lanes.
__m512i prefix_xor_lanes(__m512i x) noexcept {
    // Each 128-bit lane holds two blocks: one product for the low one, one for the high.
    const __m512i all = _mm512_set1_epi64(-1);
    const __m512i low = _mm512_clmulepi64_epi128(x, all, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(x, all, 0x01);
    return _mm512_unpacklo_epi64(low, high);
}

// The set bits of each 64-bit lane.
__m512i popcount_lanes(__m512i v) noexcept {
    return _mm512_popcnt_epi64(v);
}

// Bit i: parity of bits 0..i of x, for the eight lane bits (the bits above them are left as they
// fall).
inline uint32_t prefix_xor8(uint32_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    return x;
}

// What eight blocks do, worked out before the state they are entered in is known.
struct Chunk {
    // inside_if_outside: where each byte is inside quotes when its lane is entered outside (and
    // before_first_reset says where entering inside flips that).
    __m512i q, edge_before, inside_if_outside, before_first_reset, nl, cr;
    uint32_t any_quote, q_first, q_last, toggling, nl_first;
    // Bit k, for lane k: its last byte is inside quotes when it is entered outside; its exit
    // flips with its entry (no reset in it).
    uint32_t exit_if_outside, exit_follows_entry;
    // The same for the byte before the run of quotes that reaches lane k's end (kDoubleQuote):
    // whether that run began inside quotes.
    uint32_t run_live_if_outside, run_live_follows_entry;
    uint32_t even;      // lanes whose last run of quotes is even (with q_last)
    uint32_t whole;     // lanes of 64 quotes
    uint32_t may_open;  // lanes with a quote right after a field edge, the only quotes that open
    uint64_t edge_last; // the last byte is a separator or newline
    bool any_cr;        // some bit of cr is set
};

// The runs of quotes of c and what they do, as quote_runs works them out for one block: the
// part of the eight blocks' reading that a stretch where no quote can open a field, entered
// outside quotes, does without.
template <bool kDoubleQuote> inline void resolve_runs(Chunk& c) noexcept {
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i top = _mm512_set1_epi64(INT64_MIN);
    const __m512i ones = _mm512_set1_epi64(-1);
    const __m512i q = c.q, edge_before = c.edge_before;
    const __m512i run_starts = _mm512_andnot_si512(_mm512_slli_epi64(q, 1), q);
    __m512i toggles, resets, run, first;
    uint32_t goes_on = 0; // lanes whose run of quotes at the start goes on from the lane before
    if constexpr (kDoubleQuote) {
        // A run of quotes that goes on from one lane into the next is read as the one run it is:
        // where it follows a field edge, the next lane's part toggles too; where it does not, its
        // parity counts the quotes of the lane before. Only a lane of 64 quotes, whose run may
        // reach back further, is left to fast_block.
        uint32_t goes_on_toggling = 0, goes_on_odd = 0;
        if (c.q_last != 0) {
            run = _mm512_lzcnt_epi64(_mm512_xor_si512(q, ones));
            first = _mm512_sub_epi64(_mm512_set1_epi64(64), run); // 64: no run
            c.toggling = lanes_with(_mm512_srlv_epi64(edge_before, first), one);
            c.even = ~lanes_with(run, one) & 0xff;
            c.whole = _mm512_cmpeq_epi64_mask(q, ones);
            goes_on = c.q_first & (c.q_last << 1) & 0xff;
            goes_on_toggling = goes_on & (c.toggling << 1);
            goes_on_odd = goes_on & ~(c.toggling << 1) & ~(c.even << 1);
        }
        const __m512i even_bits = _mm512_set1_epi64(static_cast<long long>(kEvenBits));
        const __m512i toggling_before = _mm512_mask_or_epi64(
            edge_before, static_cast<__mmask8>(goes_on_toggling), edge_before, one);
        toggles = _mm512_andnot_si512(
            _mm512_add_epi64(q, _mm512_and_si512(run_starts, toggling_before)), q);
        const __m512i plain = _mm512_andnot_si512(toggling_before, run_starts);
        // A run that goes on with an odd count so far ends odd where its own part is even: its
        // start at bit 0 is added as if it were at an odd bit.
        const __m512i even_starts = _mm512_mask_andnot_epi64(
            _mm512_and_si512(plain, even_bits), static_cast<__mmask8>(goes_on_odd), one,
            _mm512_and_si512(plain, even_bits));
        const __m512i odd_starts = _mm512_mask_or_epi64(_mm512_andnot_si512(even_bits, plain),
                                                        static_cast<__mmask8>(goes_on_odd),
                                                        _mm512_andnot_si512(even_bits, plain), one);
        const __m512i even_ends = _mm512_andnot_si512(q, _mm512_add_epi64(q, even_starts));
        const __m512i odd_ends = _mm512_andnot_si512(q, _mm512_add_epi64(q, odd_starts));
        resets = _mm512_srli_epi64(_mm512_or_si512(_mm512_andnot_si512(even_bits, even_ends),
                                                   _mm512_and_si512(odd_ends, even_bits)),
                                   1);
    } else {
        const __m512i run_ends = _mm512_andnot_si512(_mm512_srli_epi64(q, 1), q);
        toggles = _mm512_and_si512(_mm512_and_si512(run_starts, run_ends), edge_before);
        resets = _mm512_andnot_si512(toggles, run_ends);
    }
    const __m512i parity = prefix_xor_lanes(toggles);
    const __m512i one_resets = _mm512_and_si512(parity, resets);
    const __m512i not_resets = _mm512_xor_si512(resets, ones);
    const __m512i at_reset = _mm512_or_si512(
        _mm512_and_si512(
            _mm512_xor_si512(_mm512_add_epi64(not_resets, _mm512_slli_epi64(one_resets, 1)),
                             not_resets),
            not_resets),
        one_resets);
    c.before_first_reset = _mm512_andnot_si512(resets, _mm512_add_epi64(resets, ones));
    // inside = inside_if_outside ^ (before_first_reset & -entry)
    c.inside_if_outside = _mm512_xor_si512(parity, at_reset);

    // Each lane's exit: inside at its last byte; where a run of quotes after no field edge
    // reaches it, inside before that run when the next lane reads on with the run's parity, else
    // inside when the run so far is even and began inside.
    c.exit_if_outside = lanes_with(c.inside_if_outside, top);
    c.exit_follows_entry = lanes_with(c.before_first_reset, top);
    if constexpr (kDoubleQuote) {
        if (c.q_last != 0) {
            c.run_live_if_outside = lanes_with(
                _mm512_srlv_epi64(_mm512_slli_epi64(c.inside_if_outside, 1), first), one);
            c.run_live_follows_entry = lanes_with(
                _mm512_srlv_epi64(_mm512_or_si512(_mm512_slli_epi64(c.before_first_reset, 1), one),
                                  first),
                one);
            const uint32_t plain_last = c.q_last & ~c.toggling;
            const uint32_t kept = c.even | (goes_on >> 1);
            c.exit_if_outside =
                (c.exit_if_outside & ~plain_last) | (plain_last & kept & c.run_live_if_outside);
            c.exit_follows_entry = (c.exit_follows_entry & ~plain_last) |
                                   (plain_last & kept & c.run_live_follows_entry);
        }
    }
}

// The masks of eight blocks, block j's at [j], as stored by classify_chunk.
struct StoredMasks {
    alignas(64) uint64_t q[8];
    alignas(64) uint64_t nl[8];
    alignas(64) uint64_t edge[8];
    bool has_edges; // edge was classified
    bool has_cr;    // some block holds a "\r" (kCount)
};

// The masks of the eight blocks at p, the field edges only where the chunk before held a quote
// (prepare builds them in registers when needed after all).
template <bool kCount>
inline void classify_chunk(const uint8_t* p, const Classifier::Splats& s, bool with_edges,
                           StoredMasks& m) noexcept {
    // Most files hold no "\r": one test for the eight blocks spares building its lanes. A "\r"
    // is a zero of v ^ "\r", found by the bytes' minimum (plain vector operations).
    __m512i least = _mm512_set1_epi8(-1);
    for (unsigned j = 0; j < 8; ++j) {
        // Prefetched a page ahead, for data read from memory (a mapped file); a prefetch past
        // the data's end is dropped, never a fault.
        _mm_prefetch(reinterpret_cast<const char*>(p + 4096 + 64 * j), _MM_HINT_T0);
        const __m512i v = _mm512_loadu_si512(p + 64 * j);
        _store_mask64(reinterpret_cast<__mmask64*>(&m.q[j]), _mm512_cmpeq_epi8_mask(v, s.quote));
        if constexpr (kCount) {
            _store_mask64(reinterpret_cast<__mmask64*>(&m.nl[j]), _mm512_cmpeq_epi8_mask(v, s.nl));
            least = _mm512_min_epu8(least, _mm512_xor_si512(v, s.cr));
        }
        if (with_edges)
            _store_mask64(reinterpret_cast<__mmask64*>(&m.edge[j]), Classifier::edges(v, s));
    }
    m.has_edges = with_edges;
    if constexpr (kCount) m.has_cr = _mm512_test_epi8_mask(least, least) != ~uint64_t{0};
}

template <bool kDoubleQuote, bool kCount>
inline Chunk prepare(const uint8_t* p, const StoredMasks& m, uint64_t edge_in,
                     const Classifier::Splats& s) noexcept {
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i top = _mm512_set1_epi64(INT64_MIN);
    // Masks of a class that classify_chunk left out, block j's in lane j.
    auto lanes_of = [&](auto mask_of) {
        uint64_t mm[8];
        for (unsigned j = 0; j < 8; ++j)
            mm[j] = Classifier::gpr(mask_of(_mm512_loadu_si512(p + 64 * j)));
        return _mm512_set_epi64(static_cast<long long>(mm[7]), static_cast<long long>(mm[6]),
                                static_cast<long long>(mm[5]), static_cast<long long>(mm[4]),
                                static_cast<long long>(mm[3]), static_cast<long long>(mm[2]),
                                static_cast<long long>(mm[1]), static_cast<long long>(mm[0]));
    };
    Chunk c{};
    c.q = _mm512_load_si512(m.q);
    if constexpr (kCount) {
        c.nl = _mm512_load_si512(m.nl);
        c.any_cr = m.has_cr;
        c.cr = m.has_cr ? lanes_of([&](__m512i v) { return _mm512_cmpeq_epi8_mask(v, s.cr); })
                        : _mm512_setzero_si512();
        c.nl_first = lanes_with(c.nl, one);
    } else {
        // Only the last block's last byte: whether the reading ends after a "\r".
        c.any_cr = p[511] == '\r';
        c.cr = _mm512_maskz_set1_epi64(0x80, c.any_cr ? INT64_MIN : 0);
    }
    c.edge_last = p[511] == '\n' || p[511] == '\r' || p[511] == s.separator;
    c.any_quote = _mm512_test_epi64_mask(c.q, c.q);
    if (c.any_quote == 0) return c;
    const __m512i q = c.q;
    const __m512i edge = m.has_edges ? _mm512_load_si512(m.edge)
                                     : lanes_of([&](__m512i v) { return Classifier::edges(v, s); });
    c.q_first = lanes_with(q, one);
    c.q_last = lanes_with(q, top);

    // Whether a field edge comes before each byte.
    const __m512i edge_before = _mm512_or_si512(
        _mm512_slli_epi64(edge, 1),
        _mm512_srli_epi64(
            _mm512_alignr_epi64(edge, _mm512_set1_epi64(static_cast<long long>(edge_in << 63)), 7),
            63));
    c.edge_before = edge_before;
    c.may_open = _mm512_test_epi64_mask(q, edge_before);
    return c;
}

// The record ends of the eight blocks outside quotes (inside: bit set where a byte is inside
// quotes) and the lanes whose last byte is a "\r" outside them.
template <bool kCount>
[[gnu::always_inline]] inline uint32_t count_outside(const Chunk& c, __m512i inside, uint64_t cr_in,
                                                     __m512i& counted,
                                                     uint64_t& owed_ends) noexcept {
    const __m512i top = _mm512_set1_epi64(INT64_MIN);
    if (!c.any_cr) {
        if constexpr (kCount) {
            counted = _mm512_add_epi64(counted, popcount_lanes(_mm512_andnot_si512(inside, c.nl)));
            owed_ends += owed_end(cr_in, c.nl_first);
        }
        return 0;
    }
    const uint32_t cr_last = lanes_with(_mm512_andnot_si512(inside, c.cr), top);
    if constexpr (kCount) {
        const __m512i ends = _mm512_andnot_si512(
            inside,
            _mm512_or_si512(
                c.nl, _mm512_andnot_si512(_mm512_or_si512(_mm512_srli_epi64(c.nl, 1), top), c.cr)));
        counted = _mm512_add_epi64(counted, popcount_lanes(ends));
        owed_ends += static_cast<unsigned>(
            __builtin_popcount((((cr_last << 1) | cr_in) & ~c.nl_first) & 0xff));
    }
    return cr_last;
}

// The latest eight blocks with a quote that opens a field, found by read_toggling and looked
// into only when the reading's open_quote is needed, not in every chunk.
struct PendingOpen {
    __m512i opens;   // the opening quotes, block j's in lane j, when lanes != 0
    uint64_t offset; // of block 0
    uint32_t lanes;  // lanes with one; 0: nothing pending

    void flush(FastReading& r) noexcept {
        if (lanes == 0) return;
        alignas(64) uint64_t opens_at[8];
        _mm512_store_si512(opens_at, opens);
        const unsigned lane = 31u - static_cast<unsigned>(__builtin_clz(lanes));
        r.open_quote = offset + 64 * lane + highest_bit(opens_at[lane]);
        lanes = 0;
    }
};

// The common case of quoted data: every quote toggles inside and outside, as where each field
// is either quoted whole or holds no quote. That reading is right exactly when each run of
// quotes that begins outside quotes follows a field edge (a run that begins inside closes the
// field or doubles quotes, which the toggles count alike). Returns false, with r unchanged,
// when some run does not; the full reading then decides.
template <bool kCount>
inline bool read_toggling(const Chunk& c, FastReading& r, PendingOpen& pending, __m512i& counted,
                          uint64_t& owed_ends) noexcept {
    const __m512i ones = _mm512_set1_epi64(-1);
    const __m512i top = _mm512_set1_epi64(INT64_MIN);
    const __m512i q = c.q;
    // A quote before byte 0 of lane 0 is known only after a closing quote (QuoteInQuoted). Any
    // other quote there is taken to start a run: after a stray quote (5"3) it is one that
    // follows no field edge, and the reading is refused.
    const __m512i quote_before = _mm512_or_si512(
        _mm512_slli_epi64(q, 1),
        _mm512_srli_epi64(
            _mm512_alignr_epi64(q, _mm512_set1_epi64(static_cast<long long>(r.qq << 63)), 7), 63));
    const __m512i run_starts = _mm512_andnot_si512(quote_before, q);
    const __m512i parity = prefix_xor_lanes(q);
    // Bit k: an odd number of quotes in lanes 0..k.
    const uint32_t px = prefix_xor8(lanes_with(parity, top));
    const uint32_t entry = 0u - static_cast<uint32_t>(r.inside);
    const uint32_t exits = (px ^ entry) & 0xff;
    const uint32_t entries = ((px << 1) ^ entry) & 0xff;
    const __m512i inside =
        _mm512_mask_xor_epi64(parity, static_cast<__mmask8>(entries), parity, ones);
    // Runs that begin outside: those after a field edge open a field, the others refuse.
    const __m512i opening = _mm512_and_si512(run_starts, inside);
    if (_mm512_test_epi64_mask(_mm512_andnot_si512(c.edge_before, opening), ones) != 0)
        return false;
    const uint32_t cr_last = count_outside<kCount>(c, inside, r.cr, counted, owed_ends);
    const __m512i opens = _mm512_and_si512(opening, c.edge_before);
    const uint32_t with_opens = _mm512_test_epi64_mask(opens, opens);
    if (with_opens != 0) {
        pending.opens = opens;
        pending.offset = r.offset;
        pending.lanes = with_opens;
    }
    r.inside = exits >> 7;
    r.qq = (c.q_last >> 7) & ~r.inside & 1;
    r.cr = cr_last >> 7;
    r.edge = c.edge_last;
    r.offset += 512;
    return true;
}

// When to try read_toggling. Data that refuses it (a 5"3 in every row beside quoted fields)
// refuses it chunk after chunk: after a refusal the next chunk goes straight to the full reading,
// after two in a row the next two, and so on up to 64; a chunk it serves ends the wait.
struct TogglingTries {
    uint32_t wait = 0; // chunks left before the next try
    uint32_t skip = 0; // chunks to wait after the next refusal

    bool due() noexcept {
        if (wait == 0) return true;
        --wait;
        return false;
    }
    void served() noexcept { skip = 0; }
    void refused() noexcept {
        skip = skip == 0 ? 1 : (skip < 64 ? 2 * skip : 64);
        wait = skip;
    }
};

// The eight blocks at p one by one, for the rare chunk that the lanes cannot read; kept out of
// line so that the lanes' loop stays small.
template <bool kDoubleQuote, bool kCount>
[[gnu::noinline]] uint64_t blocks_alone(const uint8_t* p, const Classifier::Splats& s,
                                        FastReading& r) noexcept {
    uint64_t ends = 0;
    for (unsigned j = 0; j < 8; ++j) {
        const Raw m = Classifier::classify(p + 64 * j, s);
        const uint64_t owed = owed_end(r.cr, m.nl);
        const uint64_t found = fast_block<Classifier, kDoubleQuote>(m, r);
        if constexpr (kCount) ends += owed + static_cast<uint64_t>(__builtin_popcountll(found));
    }
    return ends;
}

// Enters the eight blocks of c in r's state: their record ends (kCount) and r after them.
template <bool kDoubleQuote, bool kCount>
inline void finish(Chunk& c, const uint8_t* p, const Classifier::Splats& s, FastReading& r,
                   PendingOpen& pending, TogglingTries& tries, __m512i& counted,
                   uint64_t& owed_ends) noexcept {
    const uint64_t cr_in = r.cr;
    // The reading outside quotes through eight blocks where nothing opens a field: every
    // newline ends a record.
    auto stay_outside = [&] {
        const uint32_t cr_last =
            count_outside<kCount>(c, _mm512_setzero_si512(), cr_in, counted, owed_ends);
        r.cr = cr_last >> 7;
        r.qq = 0;
        r.edge = c.edge_last;
        r.offset += 512;
    };
    if (c.any_quote == 0) {
        // No quote: inside quotes nothing happens.
        if (r.inside == 0) {
            stay_outside();
        } else {
            r.edge = c.edge_last;
            r.offset += 512;
        }
        return;
    }
    // Entered outside quotes (and not where a run of quotes goes on from the blocks before),
    // with no quote after a field edge: every quote is an ordinary byte (5"3).
    if (c.may_open == 0 && (r.inside | (c.q_first & r.qq)) == 0) {
        stay_outside();
        return;
    }
    if constexpr (kDoubleQuote) {
        if (tries.due()) {
            if (read_toggling<kCount>(c, r, pending, counted, owed_ends)) {
                tries.served();
                return;
            }
            tries.refused();
        }
    }
    pending.flush(r);
    resolve_runs<kDoubleQuote>(c);
    const bool alone = kDoubleQuote ? c.whole != 0 : (c.q_first & ((c.q_last << 1) | r.qq)) != 0;
    if (alone) {
        owed_ends += blocks_alone<kDoubleQuote, kCount>(p, s, r);
        return;
    }
    // exit_k = exit_if_outside_k ^ (exit_follows_entry_k & exit_{k-1}): where the exit does not
    // follow the entry it is exit_if_outside whatever came before (a reset); between resets the
    // exits are prefix parities of exit_if_outside.
    const uint32_t px = prefix_xor8(c.exit_if_outside);
    const uint32_t lane_resets = ~c.exit_follows_entry & 0xff;
    const uint32_t one_values = (px << 1) & lane_resets; // px just before each reset
    const uint32_t not_lane_resets = ~lane_resets;
    const uint32_t filled =
        (((not_lane_resets + (one_values << 1)) ^ not_lane_resets) & not_lane_resets) | one_values;
    const uint32_t before_first = (lane_resets - 1) & ~lane_resets;
    const uint32_t entry = static_cast<uint32_t>(r.inside);
    const uint32_t exits = (px ^ filled ^ (before_first & (0u - entry))) & 0xff;
    const uint32_t entries = ((exits << 1) | entry) & 0xff;

    const __m512i inside =
        _mm512_mask_xor_epi64(c.inside_if_outside, static_cast<__mmask8>(entries),
                              c.inside_if_outside, c.before_first_reset);
    uint32_t qq = 0;
    if constexpr (kDoubleQuote)
        qq = c.q_last & ~exits &
             (c.toggling | (c.run_live_if_outside ^ (c.run_live_follows_entry & entries)));
    const uint32_t cr_last = count_outside<kCount>(c, inside, cr_in, counted, owed_ends);
    // The field a reading is in (or may go back into) opened last, as fast_block keeps it. Only
    // a quote after a field edge opens one: without such a quote (a 5"3 in every row) nothing
    // changes, and the work is skipped.
    if (c.may_open != 0) {
        __m512i opens = _mm512_and_si512(_mm512_and_si512(c.q, c.edge_before), inside);
        // A quote that goes on after a closing quote reopens the field it closed: it opens none.
        if (r.qq != 0) opens = _mm512_mask_and_epi64(opens, 1, opens, _mm512_set1_epi64(-2));
        const uint32_t keep = (exits | qq) & _mm512_test_epi64_mask(opens, opens);
        alignas(64) uint64_t opens_at[8];
        _mm512_store_si512(opens_at, opens);
        const unsigned lane = 31u - static_cast<unsigned>(__builtin_clz(keep | 1));
        const uint64_t opened = r.offset + 64 * lane + highest_bit(opens_at[lane] | 1);
        const uint64_t take = 0 - static_cast<uint64_t>(keep != 0);
        r.open_quote = (opened & take) | (r.open_quote & ~take);
    }
    r.inside = exits >> 7;
    r.qq = (qq >> 7) & 1;
    r.cr = cr_last >> 7;
    r.edge = c.edge_last;
    r.offset += 512;
}

} // namespace

// Chunk by chunk, as the top of this file says; the blocks after the last whole chunk one by one.
template <bool kDoubleQuote, bool kCount>
uint64_t Classifier::lanes(const uint8_t* p, size_t blocks, const Splats& s,
                           FastReading& r) noexcept {
    __m512i counted = _mm512_setzero_si512();
    uint64_t owed_ends = 0;
    PendingOpen pending{_mm512_setzero_si512(), 0, 0};
    TogglingTries tries;
    size_t k = 0;
    // Each chunk's masks are classified two chunks ahead and stored: read back any sooner, the
    // narrow stores would not forward to the wide loads.
    StoredMasks ring[3];
    const size_t chunks = blocks / 8;
    // The field edges are classified with the rest where the latest chunk held a quote (files
    // run long with or without them), else only when needed.
    bool quotes_seen = true;
    for (size_t i = 0; i < chunks && i < 2; ++i)
        classify_chunk<kCount>(p + 512 * i, s, quotes_seen, ring[i]);
    StoredMasks *current = &ring[0], *following = &ring[1], *ahead = &ring[2];
    for (size_t i = 0; i < chunks; ++i, k += 8, p += 512) {
        if (i + 2 < chunks) classify_chunk<kCount>(p + 1024, s, quotes_seen, *ahead);
        // After a closing quote, a quote at the chunk's start reads as one after a field edge.
        Chunk c = prepare<kDoubleQuote, kCount>(p, *current, r.edge | r.qq, s);
        quotes_seen = c.any_quote != 0;
        finish<kDoubleQuote, kCount>(c, p, s, r, pending, tries, counted, owed_ends);
        StoredMasks* const done = current;
        current = following;
        following = ahead;
        ahead = done;
    }
    pending.flush(r);
    uint64_t ends = owed_ends;
    if constexpr (kCount) {
        alignas(64) uint64_t lane_ends[8];
        _mm512_store_si512(lane_ends, counted);
        for (uint64_t e : lane_ends)
            ends += e;
    }
    return ends + fast_blocks<Classifier, kDoubleQuote, kCount>(p, blocks - k, s, r);
}

} // namespace csv_avx512

constinit const CsvKernel kCsvAvx512 = csv_avx512::kernel_of<csv_avx512::Classifier>();

} // namespace tavrik::detail
TAVRIK_TARGET_END
