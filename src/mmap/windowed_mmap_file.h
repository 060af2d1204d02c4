// Reads a file of any size through one small read-only mapping at a time. The current view
// starts on a 64 KiB boundary at or below the read that created it and runs `window` bytes past
// that read (or to the end of a larger read), cut at the end of the file; a read outside it maps
// a new view and unmaps the old one. Address-space use therefore stays near max(window, largest
// read) + 64 KiB whatever the file size.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace tavrik {

// One installed mapping of [offset, offset + len) of the file; offset is a multiple of 64 KiB
// and len > 0.
struct WindowView {
    const uint8_t* ptr;
    uint64_t offset;
    uint64_t len;
};

class WindowedMmapFile {
  public:
    static constexpr uint64_t kViewAlignment = 65536;
    static constexpr uint64_t kMinWindow = 65536;

    // Takes ownership of fd. Maps nothing until a read needs it; file_len may be 0. The caller
    // ensures window >= kMinWindow.
    WindowedMmapFile(UniqueFd fd, uint64_t file_len, uint64_t window) noexcept
        : file_len_(file_len), window_(window), fd_(std::move(fd)) {}
    WindowedMmapFile(const WindowedMmapFile&) = delete;
    WindowedMmapFile& operator=(const WindowedMmapFile&) = delete;
    ~WindowedMmapFile(); // unmaps the view, then fd_ closes

    uint64_t len() const noexcept { return file_len_; }

    // Copies min(buf.size(), len() - offset) bytes from offset into buf and returns the count; 0
    // for an empty buffer or an offset at or past the end. Never short inside the file. On
    // failure (the OS error of a failed mapping, "empty view", "offset exceeds i64") buf is
    // untouched and the previous view stays installed. Safe to call from several threads: all
    // reads of one object are serialised on its lock.
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const;

    // Where the current view lies, without its address; for tests and diagnostics.
    struct ViewSpan {
        uint64_t offset;
        uint64_t len;
        friend bool operator==(const ViewSpan&, const ViewSpan&) = default;
    };
    std::optional<ViewSpan> current_view() const;

  private:
    const uint64_t file_len_;
    const uint64_t window_;
    UniqueFd fd_;
    // The only lock in the library. It is held across the copy out of a view and the unmapping
    // of the old view, so no reader can copy from a view another reader is removing.
    mutable std::mutex mutex_;
    mutable std::optional<WindowView> view_;
};

} // namespace tavrik
