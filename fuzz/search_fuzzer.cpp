// Delimiter search against a naive search: byte and pattern, every kernel this CPU can run, with
// the haystack pressed against an inaccessible page at either end so that any read outside the
// slice faults.
//
// Input: one byte choosing the pattern length (0 to 8, so the empty pattern is covered too) and
// the start shift, then the pattern, then the haystack.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "scanner/byte_search.h"

#if __has_include("scanner/search_kernels.h")
#include "scanner/search_kernels.h"
#define TAVRIK_FUZZ_HAVE_KERNELS 1
#endif

using namespace tavrik;
using namespace tavrik::fuzz;

namespace {

constexpr size_t kMaxHaystack = 1 << 16;

void check_searches(const uint8_t* h, size_t n, const std::vector<uint8_t>& pat) {
    const Bytes hay(h, n);
    const uint8_t d = pat.empty() ? 0x0A : pat[0];
    const size_t want_byte = naive_find(h, n, &d, 1);
    FUZZ_CHECK(find_byte_in_slice(hay, d) == want_byte);
    FUZZ_CHECK(detail::find_byte_word(h, n, d) == want_byte);
    FUZZ_CHECK(find_pattern_in_slice(hay, Bytes(pat)) == naive_find(h, n, pat.data(), pat.size()));
    // The last byte of the pattern too: it differs from the first in most inputs and so finds
    // matches in other words of the haystack.
    if (!pat.empty()) {
        const uint8_t e = pat.back();
        FUZZ_CHECK(find_byte_in_slice(hay, e) == naive_find(h, n, &e, 1));
    }
}

#ifdef TAVRIK_FUZZ_HAVE_KERNELS
size_t naive_pair(const uint8_t* p, size_t count, size_t gap, uint8_t a, uint8_t b) {
    for (size_t i = 0; i < count; ++i)
        if (p[i] == a && p[i + gap] == b) return i;
    return kNone;
}

// The building blocks of the pattern search, called directly: the candidate filter of kernel k
// (two pattern bytes, gap apart), the short-slice byte search and the two-way fallback.
void check_parts(SearchKernel k, const uint8_t* h, size_t n, const std::vector<uint8_t>& pat) {
    const detail::FindPairFn pair = detail::pair_kernel(k);
    if (!pat.empty() && pat.size() <= n) {
        const size_t gap = pat.size() - 1;
        const size_t count = n - gap;
        FUZZ_CHECK(pair(h, count, gap, pat[0], pat.back()) ==
                       naive_pair(h, count, gap, pat[0], pat.back()),
                   std::string("pair search, kernel ") + testing::kernel_name(k));
        FUZZ_CHECK(detail::find_two_way(h, n, pat.data(), pat.size()) ==
                   naive_find(h, n, pat.data(), pat.size()));
    }
    if (n < 16) {
        const uint8_t d = pat.empty() ? 0x0A : pat[0];
        FUZZ_CHECK(detail::find_byte_short(h, n, d) == naive_find(h, n, &d, 1));
    }
}
#endif

void check_everywhere(GuardedBuffer& buf, const std::vector<uint8_t>& hay,
                      const std::vector<uint8_t>& pat, size_t shift) {
    const uint8_t* end = buf.place_at_end(hay.data(), hay.size());
    check_searches(end, hay.size(), pat);
#ifdef TAVRIK_FUZZ_HAVE_KERNELS
    check_parts(testing::active_search_kernel(), end, hay.size(), pat);
#endif
    const uint8_t* start = buf.place_at_start(hay.data(), hay.size(), shift);
    check_searches(start, hay.size(), pat);
#ifdef TAVRIK_FUZZ_HAVE_KERNELS
    check_parts(testing::active_search_kernel(), start, hay.size(), pat);
#endif
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GuardedBuffer buf(kMaxHaystack + 64);
    Input in(data, size);
    const uint8_t head = in.u8();
    const std::vector<uint8_t> pat = in.bytes(head % 9);
    const size_t shift = (head >> 4) & 7;
    std::vector<uint8_t> hay = in.rest();
    if (hay.size() > kMaxHaystack) hay.resize(kMaxHaystack);

#ifdef TAVRIK_FUZZ_HAVE_KERNELS
    for (SearchKernel k :
         {SearchKernel::word, SearchKernel::sse2, SearchKernel::avx2, SearchKernel::avx512}) {
        if (!testing::supported(k)) continue;
        testing::force_search_kernel(k);
        check_everywhere(buf, hay, pat, shift);
    }
    testing::force_search_kernel(testing::best_search_kernel());
#else
    check_everywhere(buf, hay, pat, shift);
#endif
    return 0;
}
