/*
 * Serves reads by copying out of a single cached mapping that is replaced when a request falls
 * outside it. read_at tries the current view first, then maps and copies from a new one before
 * giving up the old. The view is shared by all readers of the object, so each access to it takes
 * the mutex.
 */
#include "mmap/windowed_mmap_file.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrik {

WindowedMmapFile::~WindowedMmapFile() {
    std::optional<WindowView> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(view_);
    }
    if (old) (void)sys::munmap(const_cast<uint8_t*>(old->ptr), old->len);
}

Result<uint64_t, IoError> WindowedMmapFile::read_at(uint64_t offset, std::span<uint8_t> buf) const {
    if (buf.empty() || offset >= file_len_) return uint64_t{0};
    // At least 1 here, and offset + r cannot pass file_len_, so the sums below do not overflow.
    const uint64_t r = std::min<uint64_t>(buf.size(), file_len_ - offset);

    std::lock_guard lock(mutex_);
    if (view_ && view_->offset <= offset && offset + r <= view_->offset + view_->len) {
        std::memcpy(buf.data(), view_->ptr + (offset - view_->offset), r);
        return r;
    }

    // mmap needs a page-aligned file offset. With offset 70000, lead is 4464 and start 65536; a
    // 65536-byte window and a small read give len 70000, if the file is long enough, so the view
    // ends at 135536.
    const uint64_t lead = offset % kViewAlignment;
    const uint64_t start = offset - lead;
    // Unsigned arithmetic: a huge window wraps, and the cut to the file's end still covers the
    // request because r + lead <= file_len_ - start.
    const uint64_t len = std::min(std::max(window_ + lead, r + lead), file_len_ - start);
    if (len == 0) return unexpected(IoError::invalid_input("empty view"));
    // Checked before the cast to off_t, which is signed.
    if (offset >= (uint64_t{1} << 63))
        return unexpected(IoError::invalid_input("offset exceeds i64"));

    void* p = sys::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd_.get(), static_cast<off_t>(start));
    if (p == MAP_FAILED) return unexpected(IoError::os(errno));
    const auto* base = static_cast<const uint8_t*>(p);
    std::memcpy(buf.data(), base + lead, r);

    // Saved before view_ is overwritten, as it holds the only pointer for unmapping the old view.
    const std::optional<WindowView> old = view_;
    view_ = WindowView{base, start, len};
    if (old) (void)sys::munmap(const_cast<uint8_t*>(old->ptr), old->len);
    return r;
}

std::optional<WindowedMmapFile::ViewSpan> WindowedMmapFile::current_view() const {
    std::lock_guard lock(mutex_);
    if (!view_) return std::nullopt;
    return ViewSpan{view_->offset, view_->len};
}

} // namespace tavrik
