// The kernels the searches call, chosen once for this CPU on first use (or forced by a test).
#pragma once

#include <atomic>

#include "scanner/search_kernels.h"

namespace tavrik::detail {

// Relaxed loads are enough: every value ever stored is a valid kernel for this CPU. Both start
// at a function that installs the best kernel and then forwards the call.
extern std::atomic<FindByteFn> g_find_byte;
extern std::atomic<FindPairFn> g_find_pair;

inline FindByteFn active_find_byte() noexcept {
    return g_find_byte.load(std::memory_order_relaxed);
}
inline FindPairFn active_find_pair() noexcept {
    return g_find_pair.load(std::memory_order_relaxed);
}

// The best kernel this CPU and build can run, detected once.
SearchKernel detected_kernel() noexcept;
// Makes both searches use kernel k from now on; k must be supported.
void install_kernel(SearchKernel k) noexcept;
// The installed kernel; before the first search, the one the first search will install.
SearchKernel installed_kernel() noexcept;

} // namespace tavrik::detail
