// The structure of xz data (the .xz file format 1.x): streams, each a header, blocks, an index
// of the blocks' sizes and a footer, with zero padding between streams. The blocks are found
// from each stream's index, read backwards from the end, without decompressing anything.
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

inline constexpr size_t kXzStreamHeaderBytes = 12;

struct XzBlockEntry {
    uint64_t offset = 0; // of its block header
    uint64_t decompressed_size = 0;
    uint8_t check = 0; // the stream's check type
};

// The check type in a stream header or footer's flags, or nullopt when they are invalid.
std::optional<uint8_t> xz_check_type(const uint8_t* flags) noexcept;

// Bytes of a check value of this type.
size_t xz_check_size(uint8_t check) noexcept;

// A stream header (12 bytes at p): its check type, or the problem.
Result<uint8_t, std::string> parse_xz_stream_header(const uint8_t* p) noexcept;

struct XzIndexRecord {
    uint64_t unpadded_size;
    uint64_t decompressed_size;
};

// An index of `data.size()` bytes (indicator through CRC-32): its records, or the problem.
Result<std::vector<XzIndexRecord>, std::string> parse_xz_index(Bytes data);

// Every block of every stream, in order. CorruptData / TruncatedData with the offset.
Result<std::vector<XzBlockEntry>, IoError> walk_xz_blocks(const ByteSource& source);

// The size of the index starting at data[0] (indicator 0), found by reading its record count
// and records; nullopt while `data` is too short to tell, or the problem.
Result<std::optional<uint64_t>, std::string> xz_index_size(Bytes data);

} // namespace tavrik
