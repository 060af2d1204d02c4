// SSE2 kernels: the generic search over 16-byte vectors. SSE2 is part of the x86-64 baseline,
// so this instantiation needs no target region, only a namespace of its own.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "scanner/byte_search.h"
#include "scanner/search_kernels.h"

namespace tavrik::detail {
namespace sse2 {
#include "scanner/kernels/generic_search.h"
#include "scanner/kernels/vec_sse.h"
} // namespace sse2

constinit const SearchFns kSearchSse2{sse2::find_byte<sse2::V128>, sse2::find_pair<sse2::V128>};

} // namespace tavrik::detail
