// A ByteSource over a sliding mapped window; it never shows its contents whole, so the planner
// streams through read_at.
#pragma once

#include "mmap/windowed_mmap_file.h"
#include "source/byte_source.h"

namespace tavrik {

class WindowedMmapSource final : public ByteSource {
  public:
    WindowedMmapSource(UniqueFd fd, uint64_t file_len, uint64_t window) noexcept
        : file_(std::move(fd), file_len, window) {}

    uint64_t len() const override { return file_.len(); }
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
        return file_.read_at(offset, buf);
    }
    std::optional<Bytes> as_slice() const override { return std::nullopt; }

  private:
    WindowedMmapFile file_;
};

} // namespace tavrik
