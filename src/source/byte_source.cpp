/*
 * Turns short positional reads into one full read or an error.
 */
#include "source/byte_source.h"

#include "common/internal_failure.h"

namespace tavrik {

Result<uint64_t, IoError> read_fully(const ByteSource& source, uint64_t offset,
                                     std::span<uint8_t> buf) {
    uint64_t filled = 0;
    while (filled < buf.size()) {
        const std::span<uint8_t> dest = buf.subspan(filled);
        auto got = source.read_at(offset + filled, dest);
        if (!got) return unexpected(std::move(got.error()).at_read(offset + filled));
        // Checked before filled grows, so subspan above stays in range. If 60 of 100 bytes arrive,
        // the next round asks for 40 at offset + 60.
        if (got.value() > dest.size()) fail_internal("byte source read past its buffer");
        if (got.value() == 0) return unexpected(IoError::file_changed());
        filled += got.value();
    }
    return filled;
}

} // namespace tavrik
