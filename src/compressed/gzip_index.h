// The start points of gzip data: BGZF blocks from their headers alone, or for other gzip data
// one decoding pass that records every member and a deflate checkpoint every `spacing`
// decompressed bytes inside a member.
#pragma once

#include <cstdint>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"
#include "compressed/deflate/inflate_sink.h"
#include "compressed/deflate_checkpoint.h"
#include "source/byte_source.h"

namespace tavrik {

struct MemberCheckpoints {
    std::vector<DeflateCheckpoint> checkpoints; // rising, none at the member's first block
    uint64_t end = 0;                           // compressed offset just past the trailer
    uint64_t decompressed_size = 0;             // of the member
};

// Decodes the member whose header starts at member_start and whose deflate data starts at
// deflate_start, checking its CRC-32 and size, and makes a checkpoint at the first block
// boundary at least `spacing` decompressed bytes after last_point (a decompressed offset: the
// last start point before the member), then after each checkpoint. Decompressed offsets count
// from out_offset, the member's first byte. threads > 1 may decode the member in parallel;
// the result is the same kind of list.
Result<MemberCheckpoints, IoError> checkpoint_member(const ByteSource& source,
                                                     uint64_t member_start, uint64_t deflate_start,
                                                     uint64_t out_offset, uint64_t last_point,
                                                     uint64_t spacing, unsigned threads);

// The index of gzip data (format Gzip, the structure and points filled in). When the data is
// decoded to find its checkpoints (not BGZF), `sink` (may be null) gets every decompressed
// byte in order; its false stops the pass with a Stopped error.
Result<CompressedIndex, IoError> build_gzip_index(const ByteSource& source, uint64_t spacing,
                                                  unsigned threads,
                                                  deflate::InflateSink* sink = nullptr);

} // namespace tavrik
