// The kernels this library can run, one row per combination of a search kernel and a CSV kernel,
// best first. A row runs only on a CPU that has every feature its code is compiled for: its
// features are exactly the target strings of its kernels (kernels/target_region.h). The best row
// this CPU has is chosen once, on first use, for the searches and the CSV readings alike (or
// forced by a test), and called through pointers.
#pragma once

#include <atomic>
#include <span>

#include "scanner/csv_machine.h"
#include "scanner/search_kernels.h"

namespace tavrik::detail {

struct KernelRow {
    SearchKernel level;   // its search kernel, by which tests force it
    const char* name;     // "avx2"; "<search>/csv-<csv>" where the two differ
    const char* features; // every CPU feature its code is compiled for, comma-separated
    const SearchFns* search;
    const CsvKernel* csv;
};

// Every row, best first; the last needs no feature.
std::span<const KernelRow> kernel_rows() noexcept;

// The best row this CPU runs, detected once.
const KernelRow& best_kernel_row() noexcept;
// Makes the searches and the CSV readings use row r from now on; r must run on this CPU.
void install_kernel_row(const KernelRow& r) noexcept;
// The installed row; before the first use, the one the first use will install.
const KernelRow& active_kernel_row() noexcept;

// Relaxed loads are enough: every value ever stored is a valid kernel for this CPU. The searches
// start at functions that install the best row and then forward the call.
extern std::atomic<FindByteFn> g_find_byte;
extern std::atomic<FindPairFn> g_find_pair;

inline FindByteFn active_find_byte() noexcept {
    return g_find_byte.load(std::memory_order_relaxed);
}
inline FindPairFn active_find_pair() noexcept {
    return g_find_pair.load(std::memory_order_relaxed);
}
inline const CsvKernel& active_csv_kernel() noexcept {
    return *active_kernel_row().csv;
}

} // namespace tavrik::detail
