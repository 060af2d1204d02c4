// The CPU-specific search kernels behind find_byte_in_slice and find_pattern_in_slice.
//
// The vector kernels are one algorithm (kernels/generic_search.h) compiled once per instruction
// set, each in its own translation unit, namespace and target region (kernels/<isa>.cpp), so
// the baseline build never runs an instruction the CPU lacks. The best kernel this CPU supports
// is chosen once, on first use, and called through a pointer (kernel_table.h).
//
// Every kernel shares these preconditions: p[0 .. n) is readable (p may be anything when n is
// 0), and no byte outside it is read, not even within the same cache line or page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrik {

enum class SearchKernel { word, sse2, avx2, avx512 };

namespace detail {

// First i < n with p[i] == d, or npos.
using FindByteFn = size_t (*)(const uint8_t* p, size_t n, uint8_t d) noexcept;

// First i < count with p[i] == a and p[i + gap] == b, or npos. Reads p[0 .. count + gap).
// This is the candidate filter of the pattern search: two bytes of the pattern, gap apart.
using FindPairFn = size_t (*)(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                              uint8_t b) noexcept;

struct SearchFns {
    FindByteFn find_byte;
    FindPairFn find_pair;
};

// The portable pair search (kernels/word.cpp); its byte search is find_byte_word (byte_search.h).
size_t find_pair_word(const uint8_t* p, size_t count, size_t gap, uint8_t a, uint8_t b) noexcept;

// One per instruction set (kernels/<isa>.cpp); the kernel table picks one (kernel_table.h).
extern const SearchFns kSearchWord;
extern const SearchFns kSearchSse2;
extern const SearchFns kSearchAvx2;
extern const SearchFns kSearchAvx512;

// Short slices (n < 16) for the vector kernels without masked loads: overlapping word loads,
// no loop.
size_t find_byte_short(const uint8_t* p, size_t n, uint8_t d) noexcept;

// Linear-time exact search with constant extra space (critical factorisation, two-way
// matching). The fallback of the pattern search when its candidate filter stops paying off.
// Requires 1 <= m <= n.
size_t find_two_way(const uint8_t* h, size_t n, const uint8_t* pat, size_t m) noexcept;

// The kernels of k, supported or not.
FindByteFn byte_kernel(SearchKernel k) noexcept;
FindPairFn pair_kernel(SearchKernel k) noexcept;

} // namespace detail

namespace testing {

// Whether this CPU (and this build) can run search kernel k (and the CSV kernel that goes with
// it: the kernel table's best row whose search kernel is k).
bool supported(SearchKernel k) noexcept;
// The kernel the searches use now.
SearchKernel active_search_kernel() noexcept;
// The kernel chosen for this CPU when none is forced.
SearchKernel best_search_kernel() noexcept;
// Makes both searches use kernel k (which must be supported) from now on, in every thread, and
// the CSV readings the CSV kernel of its row. For tests and benchmarks only; not meant to race
// with searches in other threads.
void force_search_kernel(SearchKernel k) noexcept;
// The name of the kernel table's row in use, and of the one chosen for this CPU when none is
// forced ("avx512", "avx512/csv-avx2", "avx2", "sse2", "word").
const char* active_kernel_name() noexcept;
const char* best_kernel_name() noexcept;
const char* kernel_name(SearchKernel k) noexcept;

} // namespace testing

} // namespace tavrik
