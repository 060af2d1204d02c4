// A ByteSource over a whole-file mapping: the only source that can show its contents at once,
// so the planner never reads through it.
#pragma once

#include "mmap/mmap_file.h"
#include "source/byte_source.h"

namespace tavrik {

class MmapSource final : public ByteSource {
  public:
    explicit MmapSource(MmapFile map) noexcept : map_(std::move(map)) {}

    uint64_t len() const override { return map_.len(); }
    // One copy out of the mapping; never fails and is never short inside the file.
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
    // Always present, empty for an empty file.
    std::optional<Bytes> as_slice() const override { return map_.contents(); }

  private:
    MmapFile map_;
};

} // namespace tavrik
