// Asks the kernel to back a large buffer with huge pages where it can: decoded chunks are tens
// of MiB written once each, and faulting them in 4 KiB at a time costs as much as a good part of
// decoding them.
#pragma once

#include <cstddef>

namespace tavrik::deflate {

// A hint only: nothing changes for buffers under 4 MiB or where the kernel declines.
void advise_huge_pages(void* data, size_t bytes) noexcept;

} // namespace tavrik::deflate
