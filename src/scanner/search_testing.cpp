// The test-only controls of kernel selection, declared in search_kernels.h.
#include "scanner/search_dispatch.h"

namespace tavrik::testing {

bool supported(SearchKernel k) noexcept {
    // The kernels are ordered: a CPU that runs one runs every one before it.
    return k <= detail::detected_kernel();
}

SearchKernel active_search_kernel() noexcept {
    return detail::installed_kernel();
}

SearchKernel best_search_kernel() noexcept {
    return detail::detected_kernel();
}

void force_search_kernel(SearchKernel k) noexcept {
    if (supported(k)) detail::install_kernel(k);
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

} // namespace tavrik::testing
