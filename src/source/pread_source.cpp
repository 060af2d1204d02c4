/*
 * Fills the caller's buffer with repeated positional reads, never asking for bytes beyond the
 * length given at construction.
 */
#include "source/pread_source.h"

#include <algorithm>
#include <cerrno>

namespace tavrik {

Result<uint64_t, IoError> PreadSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
    if (buf.empty() || offset >= file_len_) return uint64_t{0};
    const uint64_t wanted = std::min<uint64_t>(file_len_ - offset, buf.size());
    uint64_t filled = 0;
    while (filled < wanted) {
        // offset + filled < file_len_, which came from st_size, so it fits off_t.
        const ssize_t got = sys::pread(file_.get(), buf.data() + filled, wanted - filled,
                                       static_cast<off_t>(offset + filled));
        if (got < 0) return unexpected(IoError::os(errno));
        // End of file came early; without this break filled would stop growing and the loop would
        // never end.
        if (got == 0) break;
        // The clamp keeps filled at or below wanted.
        filled += std::min<uint64_t>(static_cast<uint64_t>(got), wanted - filled);
    }
    return filled;
}

} // namespace tavrik
