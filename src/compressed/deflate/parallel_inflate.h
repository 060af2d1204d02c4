// The first read of a deflate stream on several threads, with checkpoints as a by-product.
//
// The compressed data is cut into chunks of `chunk_bytes`. A worker looks for a block start in
// its chunk (block_finder.h), decodes from there with markers for the unknown window before it,
// and stops at the first block that starts in the next chunk. The calling thread takes the
// chunks in order: a chunk is used only where it started exactly where the one before it ended,
// the chunk before being known correct; its markers are then replaced by that chunk's last
// 32 KiB. Where a chunk does not join (a false block start, no block start found, a chunk that
// stopped early), the calling thread decodes that stretch itself with the window it knows, so
// the result never depends on a guess.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "compressed/deflate/inflate_sink.h"
#include "compressed/deflate_checkpoint.h"

namespace tavrik::deflate {

struct ParallelInflateOptions {
    unsigned threads = 1;                // decoding threads; 1 decodes on the calling thread only
    uint64_t spacing = 8u << 20;         // decompressed bytes between checkpoints (at least)
    uint64_t first_checkpoint = 0;       // the least offset of the first one (0: `spacing`)
    size_t chunk_bytes = 0;              // compressed bytes per chunk (0: by size and threads)
    size_t max_chunk_output = 64u << 20; // a chunk's decoding stops at the next block past this
    // When given, continues a CRC-32 (gzip's) over bytes: each chunk's bytes are checksummed on
    // the thread that resolves them, and the result's crc32 is that of the whole output.
    uint32_t (*crc32_update)(uint32_t crc, const uint8_t* data, size_t size) = nullptr;
};

// Where the time went, summed over the threads that spent it (seconds), and how chunks joined.
struct ParallelInflateStats {
    double find_seconds = 0;       // looking for block starts, false ones included
    double decode_seconds = 0;     // decoding chunks from their block starts
    double resolve_seconds = 0;    // replacing markers (calling thread)
    double sequential_seconds = 0; // stretches decoded on the calling thread
    double sink_seconds = 0;       // handing bytes to the sink
    uint64_t chunks_joined = 0;
    uint64_t chunks_redone = 0;  // chunks whose stretch the calling thread decoded instead
    uint64_t marker_symbols = 0; // output decoded as 16-bit symbols before the window was known
    uint64_t peak_buffered_bytes = 0; // decoded output held at once, at most
};

struct ParallelInflateResult {
    std::vector<DeflateCheckpoint> checkpoints;
    uint64_t end_bit = 0;           // the first bit after the final block
    uint64_t decompressed_size = 0; // the bytes this deflate stream decodes to
    uint32_t crc32 = 0;             // of those bytes, with options.crc32_update (else 0)
    ParallelInflateStats stats;
};

struct InflateError {
    enum class Kind { Corrupt, Truncated, Stopped };
    Kind kind;
    uint64_t bit_offset; // where in the data the fault was found
    std::string message;
};

// Decodes the deflate stream that starts at `start_bit` of `data` (the whole file, so that bit
// offsets are file offsets), after the bytes `start_window` (empty at the start of a stream),
// at decompressed offset `decompressed_base`. Checkpoints are made at block starts: the first
// at or after `first_checkpoint` decompressed bytes from the start, then the first at least
// `spacing` bytes after the one before (the start itself is never one). Every decompressed
// byte goes to `sink` (may be null) in order.
Result<ParallelInflateResult, InflateError>
inflate_parallel(std::span<const uint8_t> data, uint64_t start_bit,
                 std::span<const uint8_t> start_window, uint64_t decompressed_base,
                 const ParallelInflateOptions& options, InflateSink* sink);

// The checkpoints of the deflate stream at `start_bit` of `data`, decoded by
// `options.threads` threads (see inflate_parallel).
Result<ParallelInflateResult, InflateError> build_deflate_checkpoints_parallel(
    std::span<const uint8_t> data, uint64_t start_bit, uint64_t decompressed_base,
    const ParallelInflateOptions& options, InflateSink* sink = nullptr);

} // namespace tavrik::deflate
