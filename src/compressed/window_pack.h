// Deflate windows stored compressed in an index (they are text-like and shrink 3-5 times).
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"

namespace tavrik {

inline constexpr size_t kDeflateWindowBytes = 32768;

// A raw deflate stream of `window` (at most kDeflateWindowBytes).
std::vector<uint8_t> pack_window(Bytes window);

// The window back; StaleIndex when `packed` does not decode to at most kDeflateWindowBytes.
Result<std::vector<uint8_t>, IoError> unpack_window(Bytes packed);

} // namespace tavrik
