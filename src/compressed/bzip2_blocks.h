// bzip2 blocks. A bzip2 stream is "BZh" and a level digit, then blocks that each begin with
// the 48-bit magic 0x314159265359 and a CRC-32 of their output, at any bit offset, and ends with
// the 48-bit marker 0x177245385090 and the CRC combined from the blocks'. Blocks are found by
// their magic. A block is decoded alone by re-framing it: a one-block stream of the same level
// holding the block's bits, whose combined CRC is the block's own. The magic may also turn up
// by chance inside compressed data; a cut there leaves a block that does not decode, so the
// walk then joins it to the next one: only boundaries where every block decodes and every
// stream's combined CRC matches are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "source/byte_source.h"

namespace tavrik {

inline constexpr uint64_t kBzip2BlockMagic = 0x314159265359ull;
inline constexpr uint64_t kBzip2EndMagic = 0x177245385090ull;

struct Bzip2Marker {
    uint64_t bit = 0; // of the marker's first bit
    bool end = false; // the end-of-stream marker (else a block magic)
};

// Every block magic and end-of-stream marker whose first bit lies in [from_bit, to_bit) of
// `data`, whose bit 0 is bit base_bit of the file; in order.
void find_bzip2_markers(Bytes data, uint64_t base_bit, uint64_t from_bit, uint64_t to_bit,
                        std::vector<Bzip2Marker>& out);

// Decodes the block in bits [start_bit, end_bit) of the source alone, giving its output to
// `sink` piece by piece. CorruptData (naming start_bit / 8) when it does not decode or its CRC
// differs; the block's stored CRC in *crc.
Result<uint64_t, IoError> decode_bzip2_block(const ByteSource& source, uint8_t level,
                                             uint64_t start_bit, uint64_t end_bit, uint32_t* crc,
                                             const std::function<void(Bytes)>& sink);

struct Bzip2Block {
    uint64_t start_bit = 0;
    uint64_t decompressed_size = 0;
    uint8_t level = '9';
};

// Every block of every stream, each checked by decoding it (on `threads` threads), with every
// stream's combined CRC checked.
Result<std::vector<Bzip2Block>, IoError> walk_bzip2_blocks(const ByteSource& source,
                                                           unsigned threads);

// The next marker at or after from_bit, read from the source in order; none at the end.
Result<std::optional<Bzip2Marker>, IoError> next_bzip2_marker(const ByteSource& source,
                                                              uint64_t from_bit);

} // namespace tavrik
