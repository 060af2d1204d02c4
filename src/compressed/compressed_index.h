// The index of a compressed input: the points where decompression can start alone, in
// decompressed order, and the identity of the input they were found in.
#pragma once

#include <cstdint>
#include <vector>

#include "compressed/compressed_input.h"
#include "compressed/compression_format.h"

namespace tavrik {

// How the start points were found (the TAVRIK_STRUCTURE_* numbers).
enum class Structure : uint32_t { Checkpoints = 0, Blocks = 1, Members = 2, Single = 3 };

struct StartPoint {
    enum class Kind : uint8_t {
        Member = 0,     // a gzip member header or a zstd frame (byte-aligned)
        Deflate = 1,    // a deflate block inside a gzip member, with the window before it
        XzBlock = 2,    // an xz block header; `detail` is the stream's check type
        Bzip2Block = 3, // a bzip2 block magic (bit-aligned); `detail` is the level digit
    };
    uint64_t decompressed_offset = 0;
    uint64_t compressed_bit_offset = 0;
    Kind kind = Kind::Member;
    uint8_t detail = 0;
    std::vector<uint8_t> packed_window; // Deflate: the window, deflate-compressed (raw)

    uint64_t compressed_offset() const noexcept { return compressed_bit_offset / 8; }
};

inline constexpr uint64_t kDefaultSpacing = 8u << 20;
inline constexpr uint64_t kMinimumSpacing = 65536;

struct CompressedIndex {
    Format format = Format::None;
    Structure structure = Structure::Single;
    uint64_t decompressed_size = 0;
    uint64_t spacing = kDefaultSpacing;
    InputIdentity identity;
    std::vector<StartPoint> points; // never empty; points[0] is at decompressed offset 0

    // The last start point at or before decompressed offset `offset`.
    const StartPoint& point_before(uint64_t offset) const noexcept;
};

} // namespace tavrik
