/*
 * Turns the block list of xz data into start points, adding up decompressed sizes to place each
 * one.
 */
#include "compressed/xz_index.h"

#include "compressed/xz_structure.h"

namespace tavrik {

Result<CompressedIndex, IoError> build_xz_index(const ByteSource& source) {
    auto blocks = walk_xz_blocks(source);
    if (!blocks) return unexpected(std::move(blocks.error()));
    CompressedIndex index;
    index.format = Format::Xz;
    uint64_t out = 0;
    for (const XzBlockEntry& b : blocks.value()) {
        // Empty blocks share an offset with their successor, and only the first block at an offset
        // gets a point. Sizes 100, 0, 50 give offsets 0, 100, 100, so the empty block holds the
        // point at 100 and decoding runs on into the third.
        if (index.points.empty() || out > index.points.back().decompressed_offset) {
            StartPoint p;
            p.kind = StartPoint::Kind::XzBlock;
            p.compressed_bit_offset = b.offset * 8;
            p.decompressed_offset = out;
            p.detail = b.check;
            index.points.push_back(std::move(p));
        }
        out += b.decompressed_size;
    }
    if (index.points.empty()) {
        // A stream without blocks: decoding from its first byte past the header finds the index.
        StartPoint p;
        p.kind = StartPoint::Kind::XzBlock;
        p.compressed_bit_offset = kXzStreamHeaderBytes * 8;
        index.points.push_back(std::move(p));
    }
    index.decompressed_size = out;
    index.structure = index.points.size() > 1 ? Structure::Blocks : Structure::Single;
    return index;
}

} // namespace tavrik
