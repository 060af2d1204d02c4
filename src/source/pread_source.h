// A ByteSource that maps nothing: every read is a positional read into the caller's buffer.
// A file shortened meanwhile reads as short data instead of faulting, which is why hosts choose
// it for files that others may truncate.
#pragma once

#include "common/unique_fd.h"
#include "source/byte_source.h"

namespace tavrik {

class PreadSource final : public ByteSource {
  public:
    // file_len is taken once, from the file's metadata right after opening; reads never go past
    // it even if the file grows.
    PreadSource(UniqueFd file, uint64_t file_len) noexcept
        : file_len_(file_len), file_(std::move(file)) {}

    uint64_t len() const override { return file_len_; }
    // Loops over partial transfers. A failed pread, EINTR included, ends the read with its OS
    // error and no count; the source stays usable. A file that ended early gives a short count.
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
    std::optional<Bytes> as_slice() const override { return std::nullopt; }
    // The descriptor read from (owned by the source), for mapping the file instead.
    int descriptor() const noexcept { return file_.get(); }

  private:
    uint64_t file_len_;
    UniqueFd file_;
};

} // namespace tavrik
