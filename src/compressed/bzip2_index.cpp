/*
 * Turns the walked blocks into start points by adding up their decompressed sizes, then sets the
 * total size and structure.
 */
#include "compressed/bzip2_index.h"

#include "compressed/bzip2_blocks.h"

namespace tavrik {

Result<CompressedIndex, IoError> build_bzip2_index(const ByteSource& source, unsigned threads) {
    auto blocks = walk_bzip2_blocks(source, threads);
    if (!blocks) return unexpected(std::move(blocks.error()));
    CompressedIndex index;
    index.format = Format::Bzip2;
    uint64_t out = 0;
    for (const Bzip2Block& b : blocks.value()) {
        // Offsets must strictly increase: after blocks of 900000 and 0 bytes, a third also starts
        // at 900000 and gets no point; decoding reaches it through the second.
        if (index.points.empty() || out > index.points.back().decompressed_offset) {
            StartPoint p;
            p.kind = StartPoint::Kind::Bzip2Block;
            p.compressed_bit_offset = b.start_bit;
            p.decompressed_offset = out;
            p.detail = b.level;
            index.points.push_back(std::move(p));
        }
        out += b.decompressed_size;
    }
    // Only empty streams: the point is just past the first 4-byte header, at the end marker.
    if (index.points.empty()) {
        StartPoint p;
        p.kind = StartPoint::Kind::Bzip2Block;
        p.compressed_bit_offset = 32;
        p.detail = '9';
        index.points.push_back(std::move(p));
    }
    index.decompressed_size = out;
    index.structure = index.points.size() > 1 ? Structure::Blocks : Structure::Single;
    return index;
}

} // namespace tavrik
