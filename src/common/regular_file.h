// The one way the library opens a file: read-only, close-on-exec and non-blocking (a FIFO
// without a writer must not hang the caller), then only a regular file whose size describes its
// content is accepted. Every entry point goes through here, so all of them refuse the same
// inputs with the same reasons and differ only in how they read.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace tavrik {

// What a regular file is now: its size and what tells a rewrite or a replacement (the change
// time, which no tool can put back, and the inode and device).
struct FileStatus {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
};

struct RegularFile {
    UniqueFd fd;
    uint64_t size; // st_size when it was opened
};

// Opens path (bytes passed to the OS unchanged; a NUL inside is an InvalidInput error) and
// checks it with check_regular_file. OS failures carry their errno.
Result<RegularFile, IoError> open_regular_file(std::string_view path);

// Takes a duplicate (close-on-exec) of a descriptor the caller keeps, and checks it as above.
Result<RegularFile, IoError> adopt_regular_file(int fd);

// The size of the regular file behind fd, or the reason it is refused: an InvalidInput error
// "not a regular file: <what it is>" carrying EISDIR for a directory and ENODEV otherwise.
Result<uint64_t, IoError> check_regular_file(int fd);

// The same checks, giving the file's whole status.
Result<FileStatus, IoError> regular_file_status(int fd);

} // namespace tavrik
