// A whole file mapped read-only and private, with the descriptor it was mapped from.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/regular_file.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace tavrik {

class MmapFile {
  public:
    // Opens a regular file (see open_regular_file) and maps it whole. An empty file yields no
    // mapping and no descriptor. Failure leaves nothing open; an OS failure carries its errno.
    // The path is passed to the OS unchanged.
    static Result<MmapFile, IoError> open(std::string_view path);

    // Maps an opened regular file whole at the size it was opened with.
    static Result<MmapFile, IoError> map(RegularFile file);

    MmapFile(MmapFile&& o) noexcept
        : ptr_(std::exchange(o.ptr_, nullptr)), len_(std::exchange(o.len_, 0)),
          fd_(std::move(o.fd_)) {}
    MmapFile& operator=(MmapFile&& o) noexcept;
    MmapFile(const MmapFile&) = delete;
    MmapFile& operator=(const MmapFile&) = delete;
    ~MmapFile() { unmap(); } // the mapping goes before the descriptor (member fd_ closes last)

    const uint8_t* ptr() const noexcept { return ptr_; }
    uint64_t len() const noexcept { return len_; }
    int fd() const noexcept { return fd_.get(); }

    // The mapped bytes, or an empty sequence for an empty file.
    Bytes contents() const noexcept {
        return ptr_ != nullptr && len_ != 0 ? Bytes(ptr_, len_) : Bytes();
    }

    // madvise(MADV_SEQUENTIAL) over a non-empty mapping; the result is ignored.
    void advise_sequential() const noexcept;

  private:
    MmapFile(const uint8_t* p, uint64_t n, UniqueFd fd) noexcept
        : ptr_(p), len_(n), fd_(std::move(fd)) {}
    void unmap() noexcept;

    const uint8_t* ptr_ = nullptr;
    uint64_t len_ = 0;
    UniqueFd fd_;
};

} // namespace tavrik
