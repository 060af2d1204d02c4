/*
 * Chooses the search and CSV kernels for the running CPU and publishes them through three atomics.
 * The two search pointers start at functions that install the best row and then forward the call,
 * so no set-up call is needed. CSV readings go through the row pointer, which stands for the best
 * row while it is null.
 */
#include "scanner/kernel_table.h"

#include <iterator>

#include "scanner/cpu_features.h"
#include "scanner/kernels/target_region.h"

namespace tavrik::detail {
namespace {

// AVX-512 CPUs before Ice Lake lack the vector carry-less multiplication and bit count of the
// AVX-512 CSV kernel: they search with AVX-512 and read CSV with AVX2.
constexpr KernelRow kRows[] = {
    {SearchKernel::avx512, "avx512", TAVRIK_AVX512_SEARCH "," TAVRIK_AVX512_CSV, &kSearchAvx512,
     &kCsvAvx512},
    {SearchKernel::avx512, "avx512/csv-avx2", TAVRIK_AVX512_SEARCH "," TAVRIK_AVX2_CSV,
     &kSearchAvx512, &kCsvAvx2},
    {SearchKernel::avx2, "avx2", TAVRIK_AVX2_SEARCH "," TAVRIK_AVX2_CSV, &kSearchAvx2, &kCsvAvx2},
    // SSE2 is part of the x86-64 baseline.
    {SearchKernel::sse2, "sse2", "", &kSearchSse2, &kCsvSse2},
    {SearchKernel::word, "word", "", &kSearchWord, &kCsvWord},
};
// best_kernel_row falls back on the last row, so a row with features added at the end must not
// compile.
static_assert(kRows[std::size(kRows) - 1].features[0] == '\0');

size_t find_byte_first_use(const uint8_t* p, size_t n, uint8_t d) noexcept {
    // Installing comes first: it replaces this function in g_find_byte, so the load below does not
    // call it again without end.
    install_kernel_row(best_kernel_row());
    return active_find_byte()(p, n, d);
}

size_t find_pair_first_use(const uint8_t* p, size_t count, size_t gap, uint8_t a,
                           uint8_t b) noexcept {
    install_kernel_row(best_kernel_row());
    return active_find_pair()(p, count, gap, a, b);
}

std::atomic<const KernelRow*> g_row{nullptr};

} // namespace

std::atomic<FindByteFn> g_find_byte{find_byte_first_use};
std::atomic<FindPairFn> g_find_pair{find_pair_first_use};

std::span<const KernelRow> kernel_rows() noexcept {
    return kRows;
}

const KernelRow& best_kernel_row() noexcept {
    static const KernelRow* const best = [] {
        for (const KernelRow& r : kRows)
            if (cpu_has_all(r.features)) return &r;
        return &kRows[std::size(kRows) - 1];
    }();
    return *best;
}

void install_kernel_row(const KernelRow& r) noexcept {
    // The stores are separate, so a concurrent reader may mix two rows; that works because r, like
    // any row before it, must run on this CPU.
    g_find_byte.store(r.search->find_byte, std::memory_order_relaxed);
    g_find_pair.store(r.search->find_pair, std::memory_order_relaxed);
    g_row.store(&r, std::memory_order_relaxed);
}

const KernelRow& active_kernel_row() noexcept {
    const KernelRow* r = g_row.load(std::memory_order_relaxed);
    return r != nullptr ? *r : best_kernel_row();
}

FindByteFn byte_kernel(SearchKernel k) noexcept {
    for (const KernelRow& r : kRows)
        if (r.level == k) return r.search->find_byte;
    return kSearchWord.find_byte;
}

FindPairFn pair_kernel(SearchKernel k) noexcept {
    for (const KernelRow& r : kRows)
        if (r.level == k) return r.search->find_pair;
    return kSearchWord.find_pair;
}

} // namespace tavrik::detail
