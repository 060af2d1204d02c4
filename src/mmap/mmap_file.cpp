/*
 * Maps a whole file for reading and manages the mapping's lifetime. open gets a checked regular
 * file and passes it to map, which moves the descriptor into the result; unmap, shared by the
 * destructor and move assignment, releases the pages.
 */
#include "mmap/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavrik {

Result<MmapFile, IoError> MmapFile::open(std::string_view path) {
    auto file = open_regular_file(path);
    if (!file) return unexpected(std::move(file.error()));
    return map(std::move(file.value()));
}

Result<MmapFile, IoError> MmapFile::map(RegularFile file) {
    // mmap rejects a length of 0, so an empty file has to be handled before the call.
    if (file.size == 0) return MmapFile(nullptr, 0, UniqueFd());
    if (file.size > static_cast<uint64_t>(SIZE_MAX))
        return unexpected(IoError::invalid_data("file size does not fit in usize"));
    void* p = sys::mmap(nullptr, static_cast<size_t>(file.size), PROT_READ, MAP_PRIVATE,
                        file.fd.get(), 0);
    if (p == MAP_FAILED) return unexpected(IoError::os(errno));
    return MmapFile(static_cast<const uint8_t*>(p), file.size, std::move(file.fd));
}

MmapFile& MmapFile::operator=(MmapFile&& o) noexcept {
    // Without this test, self-assignment would unmap the very bytes it is meant to keep.
    if (this != &o) {
        unmap();
        fd_.reset();
        // Clearing the source leaves its destructor nothing to unmap, so the mapping has one
        // owner.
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
