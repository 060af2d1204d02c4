// zstd frames (RFC 8878) walked by their headers and block headers, without decompressing:
// where each frame starts and ends, and its content size when the header gives it. Skippable
// frames are stepped over; the seekable format's seek table (a skippable frame at the end)
// gives the content sizes its frames leave out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "source/byte_source.h"

namespace tavrik {

struct ZstdFrameHeader {
    enum class Status { Header, Skippable, NeedMore, Invalid };
    Status status = Status::NeedMore;
    size_t size = 0;                      // Header: bytes up to the first block header
    std::optional<uint64_t> content_size; // Header: when the frame says it
    bool has_checksum = false;            // Header: 4 bytes after the last block
    uint64_t skippable_size = 0;          // Skippable: the whole frame, its 8-byte head included
    uint32_t skippable_magic = 0;
    std::string problem; // Invalid
};

// Reads the frame header at the start of `data`.
ZstdFrameHeader parse_zstd_frame_header(Bytes data) noexcept;

struct ZstdFrame {
    uint64_t offset = 0; // of its magic
    uint64_t size = 0;   // compressed bytes, checksum included
    std::optional<uint64_t> content_size;
};

// Every data frame of the source in order (skippable ones left out), found by walking the
// block headers; content sizes missing from headers are taken from a seek table at the end
// when there is a consistent one. CorruptData / TruncatedData with the compressed offset.
Result<std::vector<ZstdFrame>, IoError> walk_zstd_frames(const ByteSource& source);

} // namespace tavrik
