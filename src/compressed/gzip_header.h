// gzip member headers and trailers (RFC 1952), and the BGZF block size carried in the header's
// extra field (the "BC" subfield of the SAM/BAM format's blocked gzip).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "source/byte_source.h"

namespace tavrik {

inline constexpr size_t kGzipTrailerBytes = 8;

struct GzipHeader {
    uint64_t size = 0;                       // bytes up to the first byte of the deflate data
    std::optional<uint32_t> bgzf_block_size; // BSIZE + 1: the whole block, header to trailer
};

struct GzipHeaderParse {
    enum class Status { Header, NeedMore, Invalid };
    Status status = Status::NeedMore;
    GzipHeader header;
    std::string problem;     // Invalid: what is wrong
    uint64_t problem_at = 0; // Invalid: offset of the faulty byte, from the header's start
};

// Reads the header at the start of `data`. NeedMore when `data` stops inside it (then, if the
// data really ends there, the member is truncated). Every length is checked against the bytes
// present; the header CRC (FHCRC) is verified.
GzipHeaderParse parse_gzip_header(Bytes data) noexcept;

// The header of the member at `offset` of the source, read in growing pieces; CorruptData or
// TruncatedData (naming offsets in the file) when it is not one.
Result<GzipHeader, IoError> read_gzip_header(const ByteSource& source, uint64_t offset);

struct GzipTrailer {
    uint32_t crc32;
    uint32_t isize; // decompressed size modulo 2^32
};

GzipTrailer parse_gzip_trailer(const uint8_t* p) noexcept;

} // namespace tavrik
