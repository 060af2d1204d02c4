// AVX2 kernels: the generic search over 32-byte vectors, and 16-byte ones for slices of 16 to
// 31 bytes. Everything here is compiled for AVX2 and only reached once the CPU has been checked.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "scanner/byte_search.h"
#include "scanner/kernels/target_region.h"
#include "scanner/search_kernels.h"

TAVRIK_TARGET_BEGIN(TAVRIK_AVX2_SEARCH)
namespace tavrik::detail {
namespace avx2 {
#include "scanner/kernels/vec_sse.h"

#include "scanner/kernels/generic_search.h"
} // namespace avx2

constinit const SearchFns kSearchAvx2{avx2::find_byte<avx2::V256>, avx2::find_pair<avx2::V256>};

} // namespace tavrik::detail
TAVRIK_TARGET_END
