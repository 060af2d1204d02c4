#include "mmap/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tavrik {

std::optional<MmapFile> MmapFile::open(const char* path) {
    // O_CLOEXEC: a descriptor without it leaks into every program a threaded host starts.
    UniqueFd fd(sys::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    const off_t size = sys::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return std::nullopt;
    if (size == 0) return MmapFile(nullptr, 0, UniqueFd());
    void* p = sys::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return std::nullopt;
    return MmapFile(static_cast<const uint8_t*>(p), static_cast<uint64_t>(size), std::move(fd));
}

MmapFile& MmapFile::operator=(MmapFile&& o) noexcept {
    if (this != &o) {
        unmap();
        fd_.reset();
        ptr_ = std::exchange(o.ptr_, nullptr);
        len_ = std::exchange(o.len_, 0);
        fd_ = std::move(o.fd_);
    }
    return *this;
}

void MmapFile::advise_sequential() const noexcept {
    if (ptr_ != nullptr && len_ != 0)
        (void)sys::madvise(const_cast<uint8_t*>(ptr_), len_, MADV_SEQUENTIAL);
}

void MmapFile::unmap() noexcept {
    if (ptr_ != nullptr && len_ != 0) (void)sys::munmap(const_cast<uint8_t*>(ptr_), len_);
    ptr_ = nullptr;
    len_ = 0;
}

} // namespace tavrik
