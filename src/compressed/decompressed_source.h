// The decompressed data of an indexed input seen as a ByteSource, so that the planner and the
// record counter read it exactly as they read a file. A read decodes from the start point
// before it, or goes on from where the last read stopped when that is nearer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "compressed/compressed_index.h"
#include "compressed/point_decoder.h"
#include "source/byte_source.h"

namespace tavrik {

class DecompressedSource final : public ByteSource {
  public:
    // Both must outlive the source.
    DecompressedSource(const CompressedIndex& index, const ByteSource& compressed) noexcept
        : index_(&index), compressed_(&compressed) {}

    uint64_t len() const override { return index_->decompressed_size; }
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
    std::optional<Bytes> as_slice() const override { return std::nullopt; }

    // After reads that went to the end: decodes on to the end of the compressed data, so that
    // the checks of the last member, frame or stream (its trailer, CRC and size) are made too.
    Result<bool, IoError> check_end() const;

  private:
    Result<bool, IoError> seek(uint64_t offset) const;

    const CompressedIndex* index_;
    const ByteSource* compressed_;
    mutable std::unique_ptr<PointDecoder> decoder_;
    mutable uint64_t position_ = 0; // the decompressed offset decoder_ stands at
};

} // namespace tavrik
