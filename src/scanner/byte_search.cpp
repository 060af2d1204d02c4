#include "scanner/byte_search.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>

#include "scanner/search_kernels.h"

namespace tavrik {
namespace detail {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// High bit set in the lowest zero byte of x (bits above it may be set by the borrow).
constexpr uint64_t zero_bytes(uint64_t x) {
    return (x - kOnes) & ~x & kHighs;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

} // namespace

// Word-at-a-time search. A byte of X = W ^ broadcast(d) is zero exactly where W holds d, and
// (X - 0x01..01) & ~X & 0x80..80 sets the high bit of the lowest zero byte. Bits above the first
// match can be set by the subtraction's borrow, so only the lowest set bit is used.
// Preconditions: p[0..n) readable. Loads are 8-byte aligned and lie wholly inside the slice;
// the unaligned head and the tail (at most 7 bytes each) are compared one byte at a time.
// Long runs take four words per step, which lets the tests of one step overlap.
size_t find_byte_word(const uint8_t* p, size_t n, uint8_t d) noexcept {
    size_t i = 0;
    const size_t misalign = reinterpret_cast<uintptr_t>(p) & 7;
    if (misalign != 0) {
        const size_t head = n < 8 - misalign ? n : 8 - misalign;
        for (; i < head; ++i)
            if (p[i] == d) return i;
    }
    const uint64_t broadcast = d * kOnes;
    // The pre-test ORs (X - 0x01..01) & ~X of four words and masks the high bits once; a
    // nonzero result means some word holds d, and that word's own test gives the index.
    for (; i + 32 <= n; i += 32) {
        const uint64_t a = load64(p + i) ^ broadcast, b = load64(p + i + 8) ^ broadcast;
        const uint64_t c = load64(p + i + 16) ^ broadcast, e = load64(p + i + 24) ^ broadcast;
        const uint64_t any =
            ((a - kOnes) & ~a) | ((b - kOnes) & ~b) | ((c - kOnes) & ~c) | ((e - kOnes) & ~e);
        if ((any & kHighs) != 0) {
            for (size_t k = i;; k += 8) {
                const uint64_t m = zero_bytes(load64(p + k) ^ broadcast);
                if (m != 0) return k + static_cast<size_t>(std::countr_zero(m)) / 8;
            }
        }
    }
    for (; i + 8 <= n; i += 8) {
        const uint64_t m = zero_bytes(load64(p + i) ^ broadcast);
        if (m != 0) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
    }
    for (; i < n; ++i)
        if (p[i] == d) return i;
    return npos;
}

// Fewer than 16 bytes: the first and the last word (overlapping when n < 16) cover the slice.
// A match in the overlap is already seen by the first word, so the lowest bit of the second
// word's test is a true first match.
size_t find_byte_short(const uint8_t* p, size_t n, uint8_t d) noexcept {
    if (n >= 8) {
        const uint64_t broadcast = d * kOnes;
        if (uint64_t m = zero_bytes(load64(p) ^ broadcast))
            return static_cast<size_t>(std::countr_zero(m)) / 8;
        if (uint64_t m = zero_bytes(load64(p + n - 8) ^ broadcast))
            return n - 8 + static_cast<size_t>(std::countr_zero(m)) / 8;
        return npos;
    }
    if (n >= 4) {
        constexpr uint32_t ones = 0x01010101u, highs = 0x80808080u;
        const uint32_t broadcast = d * ones;
        uint32_t x = load32(p) ^ broadcast;
        if (uint32_t m = (x - ones) & ~x & highs)
            return static_cast<size_t>(std::countr_zero(m)) / 8;
        x = load32(p + n - 4) ^ broadcast;
        if (uint32_t m = (x - ones) & ~x & highs)
            return n - 4 + static_cast<size_t>(std::countr_zero(m)) / 8;
        return npos;
    }
    for (size_t i = 0; i < n; ++i)
        if (p[i] == d) return i;
    return npos;
}

size_t find_pair_word(const uint8_t* p, size_t count, size_t gap, uint8_t a, uint8_t b) noexcept {
    for (size_t i = 0; i < count;) {
        const size_t j = find_byte_word(p + i, count - i, a);
        if (j == npos) return npos;
        if (p[i + j + gap] == b) return i + j;
        i += j + 1;
    }
    return npos;
}

namespace {

// How common each byte is in typical text and data, higher meaning more common. The pattern
// search filters its candidates on the two rarest bytes of the pattern.
constexpr std::array<uint8_t, 256> make_byte_ranks() {
    constexpr std::string_view common =
        " e\ntaoinsrhl,dc0u1m.f2p3g\"w5y4b6789v-:_k/=x;'()TSACIMEPNRDLBOHFGWUjqzVKYJXQZ\t\r<>[]{}"
        "#*+&!?|@$%^~`\\";
    std::array<uint8_t, 256> rank{};
    unsigned next = 255;
    for (char c : common)
        rank[static_cast<uint8_t>(c)] = static_cast<uint8_t>(next--);
    rank[0x00] = static_cast<uint8_t>(next--);
    rank[0xFF] = static_cast<uint8_t>(next--);
    // UTF-8 lead and continuation bytes next, then control bytes; 0xFE, which never appears in
    // UTF-8, ranks lowest.
    for (unsigned b = 0x80; b < 0xFE; ++b)
        rank[b] = static_cast<uint8_t>(next--);
    for (unsigned b = 0x01; b < 0x20; ++b)
        if (rank[b] == 0) rank[b] = static_cast<uint8_t>(next--);
    for (unsigned b = 0x20; b < 0x80; ++b)
        if (rank[b] == 0) rank[b] = static_cast<uint8_t>(next--);
    return rank;
}

constexpr std::array<uint8_t, 256> kByteRank = make_byte_ranks();

struct Pair {
    size_t lo;  // pattern index of the first filter byte
    size_t gap; // distance to the second, > 0
};

// The rarest byte of the pattern and the rarest byte of a different value (or, for a pattern of
// one repeated byte, the byte at the other end). Two different values make runs of one byte
// (the classic worst case of a first-byte filter) produce no candidates at all.
Pair choose_pair(const uint8_t* pat, size_t m) noexcept {
    size_t r1 = 0;
    for (size_t i = 1; i < m; ++i)
        if (kByteRank[pat[i]] < kByteRank[pat[r1]]) r1 = i;
    size_t r2 = npos;
    for (size_t i = 0; i < m; ++i)
        if (pat[i] != pat[r1] && (r2 == npos || kByteRank[pat[i]] < kByteRank[pat[r2]])) r2 = i;
    if (r2 == npos) r2 = r1 == 0 ? m - 1 : 0;
    return r1 < r2 ? Pair{r1, r2 - r1} : Pair{r2, r1 - r2};
}

// Length of the common prefix of a and b, at most n.
inline size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = load64(a + i) ^ load64(b + i);
        if (x != 0) return i + static_cast<size_t>(std::countr_zero(x)) / 8;
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

// --- Kernel selection -------------------------------------------------------------------------

size_t find_byte_first_use(const uint8_t* p, size_t n, uint8_t d) noexcept;
size_t find_pair_first_use(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                           uint8_t b) noexcept;

// Relaxed is enough: every value ever stored is a valid kernel for this CPU.
std::atomic<FindByteFn> g_find_byte{find_byte_first_use};
std::atomic<FindPairFn> g_find_pair{find_pair_first_use};
std::atomic<SearchKernel> g_active{SearchKernel::word};

SearchKernel detect() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return SearchKernel::avx512;
    if (__builtin_cpu_supports("avx2")) return SearchKernel::avx2;
    if (__builtin_cpu_supports("sse2")) return SearchKernel::sse2;
    return SearchKernel::word;
}

SearchKernel best() noexcept {
    static const SearchKernel k = detect();
    return k;
}

void install(SearchKernel k) noexcept {
    switch (k) {
    case SearchKernel::avx512:
        g_find_byte.store(find_byte_avx512, std::memory_order_relaxed);
        g_find_pair.store(find_pair_avx512, std::memory_order_relaxed);
        break;
    case SearchKernel::avx2:
        g_find_byte.store(find_byte_avx2, std::memory_order_relaxed);
        g_find_pair.store(find_pair_avx2, std::memory_order_relaxed);
        break;
    case SearchKernel::sse2:
        g_find_byte.store(find_byte_sse2, std::memory_order_relaxed);
        g_find_pair.store(find_pair_sse2, std::memory_order_relaxed);
        break;
    case SearchKernel::word:
        g_find_byte.store(find_byte_word, std::memory_order_relaxed);
        g_find_pair.store(find_pair_word, std::memory_order_relaxed);
        break;
    }
    g_active.store(k, std::memory_order_relaxed);
}

size_t find_byte_first_use(const uint8_t* p, size_t n, uint8_t d) noexcept {
    install(best());
    return g_find_byte.load(std::memory_order_relaxed)(p, n, d);
}

size_t find_pair_first_use(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                           uint8_t b) noexcept {
    install(best());
    return g_find_pair.load(std::memory_order_relaxed)(p, count, gap, a, b);
}

} // namespace

uint8_t byte_rank(uint8_t b) noexcept {
    return kByteRank[b];
}

} // namespace detail

size_t find_byte_in_slice(Bytes slice, uint8_t d) noexcept {
    return detail::g_find_byte.load(std::memory_order_relaxed)(slice.data(), slice.size(), d);
}

// Candidates come from the pair filter (two rare pattern bytes at their distance, many
// positions per instruction) and are confirmed by a full compare. Each rejected candidate
// costs a compare; once that cost outgrows the ground covered, the rest of the haystack goes
// to the two-way search, so no input makes the search quadratic.
size_t find_pattern_in_slice(Bytes haystack, Bytes pattern) noexcept {
    const size_t len = haystack.size();
    const size_t m = pattern.size();
    // m - 1 wraps for the empty pattern, so one test rejects it and a too-long pattern.
    if (m - 1 >= len) return npos;
    if (m == 1) return find_byte_in_slice(haystack, pattern[0]);
    const uint8_t* h = haystack.data();
    const uint8_t* pat = pattern.data();
    const size_t last = len - m;
    const detail::Pair pair = detail::choose_pair(pat, m);
    const uint8_t a = pat[pair.lo];
    const uint8_t b = pat[pair.lo + pair.gap];
    const detail::FindPairFn find_pair = detail::g_find_pair.load(std::memory_order_relaxed);
    // Budget in rough cycles: a candidate costs a call and a compare of 8 bytes per cycle; the
    // two-way search costs about one to two cycles per byte.
    size_t spent = 0;
    for (size_t i = 0;;) {
        const size_t j = find_pair(h + i + pair.lo, last - i + 1, pair.gap, a, b);
        if (j == npos) return npos;
        const size_t c = i + j;
        const size_t same = detail::common_prefix(h + c, pat, m);
        if (same == m) return c;
        if (c == last) return npos;
        i = c + 1;
        spent += same / 8 + 16;
        if (spent > 2 * i + 512) {
            const size_t k = detail::find_two_way(h + i, len - i, pat, m);
            return k == npos ? npos : i + k;
        }
    }
}

namespace testing {

bool supported(SearchKernel k) noexcept {
    switch (k) {
    case SearchKernel::word:
        return true;
    case SearchKernel::sse2:
        return detail::best() >= SearchKernel::sse2;
    case SearchKernel::avx2:
        return detail::best() >= SearchKernel::avx2;
    case SearchKernel::avx512:
        return detail::best() >= SearchKernel::avx512;
    }
    return false;
}

SearchKernel active_search_kernel() noexcept {
    // Before the first search nothing is installed yet; the first one installs the best.
    if (detail::g_find_byte.load(std::memory_order_relaxed) == detail::find_byte_first_use)
        return detail::best();
    return detail::g_active.load(std::memory_order_relaxed);
}

SearchKernel best_search_kernel() noexcept {
    return detail::best();
}

void force_search_kernel(SearchKernel k) noexcept {
    if (supported(k)) detail::install(k);
}

const char* kernel_name(SearchKernel k) noexcept {
    switch (k) {
    case SearchKernel::word:
        return "word";
    case SearchKernel::sse2:
        return "sse2";
    case SearchKernel::avx2:
        return "avx2";
    case SearchKernel::avx512:
        return "avx512";
    }
    return "?";
}

} // namespace testing

} // namespace tavrik
