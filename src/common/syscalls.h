// The system calls through which the library reaches files go through this table, so that tests
// can inject failures (EIO, ENOMEM, EINTR, short reads) into any of them. The one call outside
// it is the stat() that names a socket after open() has already refused it. In the library the
// table always holds the real calls; only test programs replace entries.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>

namespace tavrik::sys {

struct Calls {
    int (*open)(const char* path, int flags);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fstat)(int fd, struct stat* st);
    void* (*mmap)(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t len);
    int (*madvise)(void* addr, size_t len, int advice);
    ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
    int (*close)(int fd);
    int (*fstatfs)(int fd, struct statfs* st);
    int (*dup_cloexec)(int fd); // fcntl(fd, F_DUPFD_CLOEXEC, 0)
};

// The table in use.
Calls& calls() noexcept;
// The real system calls, for tests that wrap them.
const Calls& real_calls() noexcept;

inline int open(const char* path, int flags) {
    return calls().open(path, flags);
}
inline off_t lseek(int fd, off_t offset, int whence) {
    return calls().lseek(fd, offset, whence);
}
inline int fstat(int fd, struct stat* st) {
    return calls().fstat(fd, st);
}
inline void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
    return calls().mmap(addr, len, prot, flags, fd, offset);
}
inline int munmap(void* addr, size_t len) {
    return calls().munmap(addr, len);
}
inline int madvise(void* addr, size_t len, int advice) {
    return calls().madvise(addr, len, advice);
}
inline ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    return calls().pread(fd, buf, count, offset);
}
inline int close(int fd) {
    return calls().close(fd);
}
inline int fstatfs(int fd, struct statfs* st) {
    return calls().fstatfs(fd, st);
}
inline int dup_cloexec(int fd) {
    return calls().dup_cloexec(fd);
}

} // namespace tavrik::sys
