/*
 * Hints that the whole pages inside a large buffer should be backed by huge pages.
 */
#include "compressed/deflate/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tavrik::deflate {

void advise_huge_pages(void* data, size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    if (bytes < (size_t{4} << 20)) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounded inwards, because madvise needs a page-aligned start and the partial pages at the
    // edges may hold other data.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

} // namespace tavrik::deflate
