/*
 * Turns one call of the caller's reader into a result, sorting its signed return into an OS error,
 * a failure without a number, an impossible count or a byte count.
 */
#include "source/reader_source.h"

#include <algorithm>
#include <string>

namespace tavrik {

Result<uint64_t, IoError> ReaderSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
    if (buf.empty() || offset >= len_) return uint64_t{0};
    const uint64_t wanted = std::min<uint64_t>(len_ - offset, buf.size());
    const int64_t got = read_(context_, offset, buf.data(), static_cast<size_t>(wanted));
    const std::string where = "read failed at offset " + std::to_string(offset) + ": ";
    if (got < 0) {
        // -5 gives OS error 5, while -4096 falls through; the bound also keeps the negation within
        // int.
        if (got >= -4095) return unexpected(IoError::os(static_cast<int>(-got), where));
        return unexpected(IoError::other(where + "the reader reported an error"));
    }
    if (static_cast<uint64_t>(got) > wanted)
        return unexpected(IoError::invalid_data(where + "the reader returned " +
                                                std::to_string(got) + " bytes for " +
                                                std::to_string(wanted)));
    return static_cast<uint64_t>(got);
}

} // namespace tavrik
