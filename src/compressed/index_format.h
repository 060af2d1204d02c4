// The saved forms of an index and of one self-contained checkpoint: little-endian fixed-width
// fields, a magic, a format version and a CRC-32 over everything (its own field read as 0).
//
// Index ("TVKI"):
//   0  magic, 4 u16 version, 6 u8 format, 7 u8 structure, 8 u32 CRC-32, 12 u32 0
//   16 u64 compressed size, 24 u8 1 for a file (the next four fields then matter), 7 zero bytes
//   32 i64 mtime ns, 40 i64 ctime ns, 48 u64 inode, 56 u64 device
//   64 u64 decompressed size, 72 u64 spacing, 80 u64 number of points P
//   88 P points: u64 decompressed offset, u64 compressed bit offset, u8 kind, u8 detail,
//      2 zero bytes, u32 window bytes W, then W bytes of packed window
// Checkpoint ("TVKC"):
//   0  magic, 4 u16 version, 6 u8 format, 7 u8 0, 8 u32 CRC-32, 12 u32 0
//   16 u64 compressed size, 24 u64 decompressed size, 32 one point as above
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "compressed/compressed_index.h"

namespace tavrik {

inline constexpr uint16_t kIndexFormatVersion = 1;

std::vector<uint8_t> encode_index(const CompressedIndex& index);

// The index in `bytes`, checked for shape, checksum and consistency, then against `identity`
// (kind StaleIndex for every refusal).
Result<CompressedIndex, IoError> decode_index(Bytes bytes, const InputIdentity& identity);

struct Checkpoint {
    Format format = Format::None;
    uint64_t compressed_size = 0;
    uint64_t decompressed_size = 0;
    StartPoint point;
};

std::vector<uint8_t> encode_checkpoint(const Checkpoint& c);

// The checkpoint in `bytes`, checked like an index; compressed_size must equal the input's.
Result<Checkpoint, IoError> decode_checkpoint(Bytes bytes, uint64_t compressed_size);

} // namespace tavrik
