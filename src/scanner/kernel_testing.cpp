// The test-only controls of kernel selection, declared in search_kernels.h.
#include "scanner/cpu_features.h"
#include "scanner/kernel_table.h"

namespace tavrik::testing {
namespace {

// The best row of level k that this CPU runs, or null.
const detail::KernelRow* best_row_of(SearchKernel k) noexcept {
    // Rows come best first, so the first match is the best: avx512 gives the row "avx512/csv-avx2"
    // where the CPU lacks a feature of the AVX-512 CSV kernel.
    for (const detail::KernelRow& r : detail::kernel_rows())
        if (r.level == k && detail::cpu_has_all(r.features)) return &r;
    return nullptr;
}

} // namespace

bool supported(SearchKernel k) noexcept {
    return best_row_of(k) != nullptr;
}

SearchKernel active_search_kernel() noexcept {
    return detail::active_kernel_row().level;
}

SearchKernel best_search_kernel() noexcept {
    return detail::best_kernel_row().level;
}

void force_search_kernel(SearchKernel k) noexcept {
    // A level this CPU cannot run leaves the installed row as it was, and the caller is not told.
    if (const detail::KernelRow* r = best_row_of(k)) detail::install_kernel_row(*r);
}

const char* active_kernel_name() noexcept {
    return detail::active_kernel_row().name;
}

const char* best_kernel_name() noexcept {
    return detail::best_kernel_row().name;
}

// Names the level alone: with the row "avx512/csv-avx2" installed, its level gives "avx512" here,
// while active_kernel_name gives the whole row name.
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

} // namespace tavrik::testing
