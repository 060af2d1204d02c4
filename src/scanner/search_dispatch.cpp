/*
 * Routes byte and pair searches through two atomic function pointers to the kernel now installed.
 * The pointers start at first-use stubs, which pick the best kernel the CPU reports, install it
 * and pass the call on through the replaced pointer, so later calls skip detection. Installing
 * also records the kernel's enum value for installed_kernel() to report. Kernels come from a table
 * indexed by that enum, so the enum and table orders must agree.
 */
#include "scanner/search_dispatch.h"

#include <iterator>

#include "scanner/byte_search.h"

namespace tavrik::detail {
namespace {

size_t find_byte_first_use(const uint8_t* p, size_t n, uint8_t d) noexcept;
size_t find_pair_first_use(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                           uint8_t b) noexcept;

std::atomic<SearchKernel> g_installed{SearchKernel::word};

// Best first. The AVX-512 kernel's 32-byte pair search needs VL besides F and BW.
SearchKernel detect() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return SearchKernel::avx512;
    if (__builtin_cpu_supports("avx2")) return SearchKernel::avx2;
    if (__builtin_cpu_supports("sse2")) return SearchKernel::sse2;
    return SearchKernel::word;
}

size_t find_byte_first_use(const uint8_t* p, size_t n, uint8_t d) noexcept {
    // Installing must come first: reloading the pointer before that would return this same
    // function and recurse without end.
    install_kernel(detected_kernel());
    return active_find_byte()(p, n, d);
}

size_t find_pair_first_use(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                           uint8_t b) noexcept {
    install_kernel(detected_kernel());
    return active_find_pair()(p, count, gap, a, b);
}

} // namespace

std::atomic<FindByteFn> g_find_byte{find_byte_first_use};
std::atomic<FindPairFn> g_find_pair{find_pair_first_use};

namespace {

struct Kernels {
    FindByteFn find_byte;
    FindPairFn find_pair;
};

// Indexed by SearchKernel.
constexpr Kernels kKernels[] = {{find_byte_word, find_pair_word},
                                {find_byte_sse2, find_pair_sse2},
                                {find_byte_avx2, find_pair_avx2},
                                {find_byte_avx512, find_pair_avx512}};
// Catches a missing or extra row, but not rows in the wrong order.
static_assert(static_cast<size_t>(SearchKernel::avx512) + 1 == std::size(kKernels));

} // namespace

FindByteFn byte_kernel(SearchKernel k) noexcept {
    return kKernels[static_cast<size_t>(k)].find_byte;
}

FindPairFn pair_kernel(SearchKernel k) noexcept {
    return kKernels[static_cast<size_t>(k)].find_pair;
}

SearchKernel detected_kernel() noexcept {
    static const SearchKernel k = detect();
    return k;
}

void install_kernel(SearchKernel k) noexcept {
    g_find_byte.store(byte_kernel(k), std::memory_order_relaxed);
    g_find_pair.store(pair_kernel(k), std::memory_order_relaxed);
    g_installed.store(k, std::memory_order_relaxed);
}

SearchKernel installed_kernel() noexcept {
    // Until a kernel is installed, g_installed still says word, whatever the CPU. install_kernel()
    // replaces both pointers, so testing one is enough.
    if (active_find_byte() == find_byte_first_use) return detected_kernel();
    return g_installed.load(std::memory_order_relaxed);
}

} // namespace tavrik::detail
