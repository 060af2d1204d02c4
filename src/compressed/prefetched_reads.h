// The planner reads a few kilobytes at each target, and over decompressed data each of those
// reads decodes from the start point before it, one after another. Those first reads can be made
// ahead on threads and kept; the planner's reads are then served from them where they fall wholly
// inside one, and read as before where not, so the plan never depends on what was read ahead.
#pragma once

#include <cstdint>
#include <vector>

#include "compressed/compressed_index.h"
#include "source/byte_source.h"

namespace tavrik {

// Bytes of the decompressed data from `begin` on.
struct Stretch {
    uint64_t begin = 0;
    std::vector<uint8_t> bytes;
};

// A source that answers reads lying wholly inside one of its stretches by a copy, and passes every
// other read to `inner`. The stretches must hold inner's bytes, in order of begin.
class PrefetchedSource final : public ByteSource {
  public:
    // inner must outlive the source.
    PrefetchedSource(const ByteSource& inner, std::vector<Stretch> stretches) noexcept
        : inner_(&inner), stretches_(std::move(stretches)) {}

    uint64_t len() const override { return inner_->len(); }
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
    std::optional<Bytes> as_slice() const override { return std::nullopt; }

  private:
    const ByteSource* inner_;
    std::vector<Stretch> stretches_;
};

// The planner's first reads at the targets of `count` parts by a delimiter of m bytes with a scan
// buffer of scan_buffer_bytes, decoded on up to `threads` threads (a number already resolved).
// Targets that share a start point are read one after another on one thread, as the planner
// would read them. A read that fails is left out: the planner meets the failure itself. Nothing
// is read ahead when a single thread would read all (one start point, one thread) or when the
// stretches would take more than a few tens of megabytes.
std::vector<Stretch> prefetch_first_reads(const CompressedIndex& index,
                                          const ByteSource& compressed, uint64_t count, uint64_t m,
                                          uint64_t scan_buffer_bytes, unsigned threads);

} // namespace tavrik
