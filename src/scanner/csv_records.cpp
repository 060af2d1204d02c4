#include "scanner/csv_records.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "scanner/partition_boundaries.h"

namespace tavrik {
namespace {

// Bit i of the result is the parity of bits 0..i of x.
inline uint64_t prefix_xor(uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

inline uint64_t eq16(__m128i v, __m128i c) noexcept {
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
}

// SSE2 is part of x86-64: every CPU runs it.
inline CsvRecordEnds::Masks classify_sse2(const uint8_t* p, uint8_t quote,
                                          uint8_t separator) noexcept {
    const __m128i q = _mm_set1_epi8(static_cast<char>(quote));
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i sep = _mm_set1_epi8(static_cast<char>(separator));
    CsvRecordEnds::Masks m{0, 0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        m.quote |= eq16(v, q) << (16 * k);
        m.newline |= eq16(v, nl) << (16 * k);
        m.cr |= eq16(v, cr) << (16 * k);
        m.separator |= eq16(v, sep) << (16 * k);
    }
    m.parity = prefix_xor(m.quote);
    return m;
}

#define TAVRIK_CSV_AVX2 __attribute__((target("avx2,pclmul")))

TAVRIK_CSV_AVX2 inline uint64_t eq32(__m256i v, __m256i c) noexcept {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c)));
}

using State = CsvRecordEnds::State;

// What the skim loop needs of a block: quotes, field edges (separator or newline), parity.
struct SkimMasks {
    uint64_t quote, edge, parity;
};

inline SkimMasks skim_classify_sse2(const uint8_t* p, uint8_t quote, uint8_t separator) noexcept {
    const __m128i q = _mm_set1_epi8(static_cast<char>(quote));
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i sep = _mm_set1_epi8(static_cast<char>(separator));
    SkimMasks m{0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        m.quote |= eq16(v, q) << (16 * k);
        const __m128i edge = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, nl), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, sep));
        m.edge |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(edge))) << (16 * k);
    }
    m.parity = prefix_xor(m.quote);
    return m;
}

TAVRIK_CSV_AVX2 inline SkimMasks skim_classify_avx2(const uint8_t* p, uint8_t quote,
                                                    uint8_t separator) noexcept {
    const __m256i q = _mm256_set1_epi8(static_cast<char>(quote));
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i sep = _mm256_set1_epi8(static_cast<char>(separator));
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    auto edges = [&](__m256i v) TAVRIK_CSV_AVX2 {
        const __m256i e =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, nl), _mm256_cmpeq_epi8(v, cr)),
                            _mm256_cmpeq_epi8(v, sep));
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(e)));
    };
    SkimMasks m;
    m.quote = eq32(lo, q) | eq32(hi, q) << 32;
    m.edge = edges(lo) | edges(hi) << 32;
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(m.quote)),
                                                 _mm_set1_epi8(-1), 0);
    m.parity = static_cast<uint64_t>(_mm_cvtsi128_si64(product));
    return m;
}

// The parity path over whole blocks, as fast_block takes them, without terminators: a block is
// taken when every quote that parity calls opening starts a field or escapes a quote.
template <SkimMasks (*Classify)(const uint8_t*, uint8_t, uint8_t) noexcept>
inline size_t skim_blocks(const uint8_t* p, size_t blocks, uint64_t offset, CsvDialect d,
                          CsvRecordEnds::Run& run) noexcept {
    uint64_t inside_in = run.state == State::Quoted ? ~uint64_t{0} : 0;
    uint64_t edge_in = run.state == State::FieldStart ? 1 : 0;
    uint64_t close_in = run.state == State::QuoteInQuoted ? 1 : 0;
    size_t k = 0;
    for (; k < blocks; ++k) {
        const SkimMasks m = Classify(p + 64 * k, d.quote, d.separator);
        const uint64_t inside = m.parity ^ inside_in;
        const uint64_t opening = m.quote & inside;
        const uint64_t closing = m.quote & ~inside;
        const uint64_t edge = m.edge;
        const uint64_t edge_before = (edge << 1) | edge_in;
        if ((opening & ~(edge_before | (closing << 1) | close_in)) != 0) break;
        if (const uint64_t field_quotes = opening & edge_before)
            run.last_field_quote =
                offset + 64 * k + 63 - static_cast<uint64_t>(__builtin_clzll(field_quotes));
        inside_in = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
        edge_in = edge >> 63;
        close_in = closing >> 63;
    }
    if (k != 0)
        run.state = inside_in != 0  ? State::Quoted
                    : close_in != 0 ? State::QuoteInQuoted
                    : edge_in != 0  ? State::FieldStart
                                    : State::Unquoted;
    return 64 * k;
}

size_t skim_sse2(const uint8_t* p, size_t blocks, uint64_t offset, CsvDialect d,
                 CsvRecordEnds::Run& run) noexcept {
    return skim_blocks<skim_classify_sse2>(p, blocks, offset, d, run);
}

TAVRIK_CSV_AVX2 size_t skim_avx2(const uint8_t* p, size_t blocks, uint64_t offset, CsvDialect d,
                                 CsvRecordEnds::Run& run) noexcept {
    return skim_blocks<skim_classify_avx2>(p, blocks, offset, d, run);
}

bool has_avx2() noexcept {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
    }();
    return yes;
}

} // namespace

CsvRecordEnds::CsvRecordEnds(CsvDialect d) noexcept
    : d_(d), skim_(has_avx2() ? skim_avx2 : skim_sse2) {}

const char* csv_dialect_error(CsvDialect d) noexcept {
    if (d.quote == '\n' || d.quote == '\r') return "quote must not be a newline";
    if (d.separator == '\n' || d.separator == '\r') return "separator must not be a newline";
    if (d.quote == d.separator) return "quote and separator must differ";
    return nullptr;
}

// The blocks that hold a query or fail the skim loop's test: a few per cut, so the baseline
// kernel serves. A short last block is copied to a zeroed 64-byte buffer and its masks cut to
// its length.
CsvRecordEnds::Masks CsvRecordEnds::classify(const uint8_t* p, size_t n) const noexcept {
    if (n == 64) return classify_sse2(p, d_.quote, d_.separator);
    alignas(32) uint8_t tail[64] = {};
    std::memcpy(tail, p, n);
    Masks m = classify_sse2(tail, d_.quote, d_.separator);
    const uint64_t valid = (uint64_t{1} << n) - 1;
    m.quote &= valid;
    m.newline &= valid;
    m.cr &= valid;
    m.separator &= valid;
    m.parity = prefix_xor(m.quote);
    return m;
}

uint64_t CsvRecordEnds::fast_block(const Masks& m, size_t n, bool& ok) noexcept {
    const uint64_t last = uint64_t{1} << (n - 1);
    const uint64_t valid = n == 64 ? ~uint64_t{0} : (last << 1) - 1;
    // inside: bit i set when byte i lies inside quotes, a quote counting with what it opens.
    const uint64_t inside = m.parity ^ (state_ == State::Quoted ? ~uint64_t{0} : 0);
    const uint64_t opening = m.quote & inside;
    const uint64_t closing = m.quote & ~inside;
    const uint64_t edge = m.separator | m.newline | m.cr;
    const uint64_t edge_before = (edge << 1) | (state_ == State::FieldStart ? 1 : 0);
    const uint64_t close_before = (closing << 1) | (state_ == State::QuoteInQuoted ? 1 : 0);
    if ((opening & ~(edge_before | close_before)) != 0) {
        ok = false; // a quote inside an unquoted field: parity no longer tells
        return 0;
    }
    const uint64_t field_quotes = opening & edge_before;
    if (field_quotes != 0)
        last_field_quote_ = offset_ + 63 - static_cast<uint64_t>(__builtin_clzll(field_quotes));
    const uint64_t outside = ~inside & valid;
    uint64_t terminators = (m.newline | (m.cr & ~(m.newline >> 1))) & outside;
    if ((m.cr & outside & last) != 0) {
        // Whether this "\r" ends a record depends on the next byte.
        terminators &= ~last;
        pending_cr_ = true;
    }
    if ((inside & last) != 0)
        state_ = State::Quoted;
    else if ((closing & last) != 0)
        state_ = State::QuoteInQuoted;
    else if ((edge & last) != 0)
        state_ = State::FieldStart;
    else
        state_ = State::Unquoted;
    return terminators;
}

uint64_t CsvRecordEnds::exact_block(const uint8_t* p, size_t n) noexcept {
    uint64_t terminators = 0;
    State s = state_;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (s == State::Quoted) {
            if (c == d_.quote) s = State::QuoteInQuoted;
            continue;
        }
        if (c == d_.quote && s != State::Unquoted) {
            if (s == State::FieldStart) last_field_quote_ = offset_ + i;
            s = State::Quoted; // a field's opening quote, or an escaped one
            continue;
        }
        if (c == d_.separator) {
            s = State::FieldStart;
        } else if (c == '\n') {
            terminators |= uint64_t{1} << i;
            s = State::FieldStart;
        } else if (c == '\r') {
            if (i + 1 == n)
                pending_cr_ = true;
            else if (p[i + 1] != '\n')
                terminators |= uint64_t{1} << i;
            s = State::FieldStart;
        } else {
            s = State::Unquoted;
        }
    }
    state_ = s;
    return terminators;
}

namespace {

// Feeds the whole of data, then finishes.
template <class Next> Result<bool, IoError> scan_all(CsvRecordEnds& ends, Bytes data, Next&& next) {
    ends.feed(data, next);
    return ends.finish(next);
}

} // namespace

Result<Ranges, IoError> find_csv_chunk_boundaries(Bytes data, uint64_t target_size, CsvDialect d) {
    const uint64_t len = data.size();
    const uint64_t target = std::max<uint64_t>(target_size, 1);
    Ranges out;
    uint64_t start = 0;
    CsvRecordEnds ends(d);
    auto query_after = [&](uint64_t s) {
        return s > len || len - s <= target ? CsvRecordEnds::kNoQuery : s + target;
    };
    ends.set_query(query_after(0));
    auto ok = scan_all(ends, data, [&](uint64_t end) {
        out.push_back({start, end});
        start = end;
        return query_after(start);
    });
    if (!ok) return unexpected(std::move(ok.error()));
    if (start < len) out.push_back({start, len});
    return out;
}

CsvPartitionCuts::CsvPartitionCuts(uint64_t len, uint64_t count, CsvDialect d)
    : len_(len), n_(std::min(count, len)), ends_(d) {
    ends_.set_query(next_query());
}

// The newline of a record that ends at or after target t lies at or after t - 1.
uint64_t CsvPartitionCuts::next_query() {
    while (i_ < n_ && partition_target(i_, len_, n_) <= prev_)
        ++i_;
    return i_ < n_ ? partition_target(i_, len_, n_) - 1 : CsvRecordEnds::kNoQuery;
}

void CsvPartitionCuts::feed(Bytes piece) {
    ends_.feed(piece, [this](uint64_t end) {
        boundaries_.push_back(end);
        prev_ = end;
        return next_query();
    });
}

Result<Ranges, IoError> CsvPartitionCuts::finish() {
    auto ok = ends_.finish([this](uint64_t end) {
        boundaries_.push_back(end);
        prev_ = end;
        return next_query();
    });
    if (!ok) return unexpected(std::move(ok.error()));
    if (n_ == 0) return Ranges{};
    return ranges_from_boundaries(len_, boundaries_);
}

Result<Ranges, IoError> find_csv_partition_boundaries(Bytes data, uint64_t count, CsvDialect d) {
    CsvPartitionCuts cuts(data.size(), count, d);
    cuts.feed(data);
    return cuts.finish();
}

} // namespace tavrik
