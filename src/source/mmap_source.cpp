/*
 * Answers positional reads from the mapping by clamping each request to the bytes left.
 */
#include "source/mmap_source.h"

#include <algorithm>
#include <cstring>

namespace tavrik {

Result<uint64_t, IoError> MmapSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
    const Bytes contents = map_.contents();
    if (buf.empty() || offset >= contents.size()) return uint64_t{0};
    // offset is below the size here, so the subtraction cannot wrap.
    const uint64_t n = std::min<uint64_t>(contents.size() - offset, buf.size());
    std::memcpy(buf.data(), contents.data() + offset, n);
    return n;
}

} // namespace tavrik
