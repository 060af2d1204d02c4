// The CRC-32 of gzip (and xz, zip): the reflected polynomial 0xedb88320.
#pragma once

#include <cstdint>

#include "common/byte_range.h"

namespace tavrik {

// Continues `crc` (0 to start) over `data`.
uint32_t crc32_update(uint32_t crc, Bytes data) noexcept;

inline uint32_t crc32_of(Bytes data) noexcept {
    return crc32_update(0, data);
}

} // namespace tavrik
