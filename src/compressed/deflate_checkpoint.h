// A point inside a deflate stream from which decoding can resume alone.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrik {

struct DeflateCheckpoint {
    uint64_t compressed_bit_offset; // bit offset in the FILE where a deflate block starts
    uint64_t decompressed_offset;   // offset in the decompressed stream (all members)
    std::vector<uint8_t> window;    // up to 32 KiB of output just before that point
};

} // namespace tavrik
