// Walking from one gzip member to the next: the end of the data, zero padding after the last
// member (which gzip also accepts), or the next member's header.
#pragma once

#include <cstdint>
#include <optional>

#include "common/io_error.h"
#include "common/result.h"
#include "compressed/gzip_header.h"
#include "source/byte_source.h"

namespace tavrik {

// The header of the member at `offset`, or nullopt when the data ends there (or only zero
// bytes follow).
Result<std::optional<GzipHeader>, IoError> next_gzip_member(const ByteSource& source,
                                                            uint64_t offset);

// Checks the 8-byte trailer at `offset` against the member's CRC-32 and size; the member began
// at member_start (for messages).
Result<bool, IoError> check_gzip_trailer(const ByteSource& source, uint64_t offset,
                                         uint64_t member_start, uint32_t crc, uint64_t size,
                                         bool verify);

} // namespace tavrik
