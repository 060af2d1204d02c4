// What this build holds and what this CPU runs: the kernels, for bug reports and benchmarks.
#include <cstdint>

#include "ffi/guard.h"
#include "ffi/versioned_struct.h"
#include "scanner/kernel_table.h"
#include "scanner/search_kernels.h"
#include "tavrik.h"

namespace tavrik {
namespace {

constexpr SearchKernel kKernels[] = {SearchKernel::word, SearchKernel::sse2, SearchKernel::avx2,
                                     SearchKernel::avx512};

uint32_t bit(SearchKernel k) noexcept {
    return uint32_t{1} << static_cast<uint32_t>(k);
}

// The instruction set of a CSV kernel, which may be below its row's search kernel.
SearchKernel csv_level(const detail::CsvKernel* k) noexcept {
    if (k == &detail::kCsvAvx512) return SearchKernel::avx512;
    if (k == &detail::kCsvAvx2) return SearchKernel::avx2;
    if (k == &detail::kCsvSse2) return SearchKernel::sse2;
    return SearchKernel::word;
}

int32_t get_build_info(tavrik_build_info* out) noexcept {
    return guarded("tavrik_get_build_info", int32_t{-1}, [&]() -> int32_t {
        if (out == nullptr) {
            set_error("out is null");
            return -1;
        }
        // The first version of the struct is the least a caller may pass.
        if (out->struct_size < sizeof(tavrik_build_info)) {
            set_error("build_info.struct_size is too small");
            return -1;
        }
        tavrik_build_info info{};
        for (const SearchKernel k : kKernels) {
            info.kernels_built |= bit(k); // every kernel is compiled in, each for its target
            if (testing::supported(k)) info.kernels_usable |= bit(k);
        }
        const detail::KernelRow& row = detail::active_kernel_row();
        info.search_kernel = static_cast<uint32_t>(row.level);
        info.csv_kernel = static_cast<uint32_t>(csv_level(row.csv));
        info.kernels_in_use = row.name;
        write_versioned(info, out);
        return 0;
    });
}

} // namespace
} // namespace tavrik

static_assert(static_cast<uint32_t>(tavrik::SearchKernel::word) == TAVRIK_KERNEL_WORD &&
              static_cast<uint32_t>(tavrik::SearchKernel::sse2) == TAVRIK_KERNEL_SSE2 &&
              static_cast<uint32_t>(tavrik::SearchKernel::avx2) == TAVRIK_KERNEL_AVX2 &&
              static_cast<uint32_t>(tavrik::SearchKernel::avx512) == TAVRIK_KERNEL_AVX512);

extern "C" {

TAVRIK_API int32_t tavrik_get_build_info(tavrik_build_info* out) {
    return tavrik::get_build_info(out);
}

TAVRIK_API const char* tavrik_kernel_name(uint32_t kernel) {
    if (kernel > TAVRIK_KERNEL_AVX512) return nullptr;
    return tavrik::testing::kernel_name(static_cast<tavrik::SearchKernel>(kernel));
}

} // extern "C"
