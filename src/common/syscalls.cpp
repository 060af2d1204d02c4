/*
 * Holds the one process-wide call table, which starts as a copy of the constant table of real
 * calls, so replacing an entry leaves the original reachable.
 */
#include "common/syscalls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tavrik::sys {
namespace {

// ::open is variadic and cannot fill the table's two-argument pointer directly.
int real_open(const char* path, int flags) {
    return ::open(path, flags);
}
int real_dup_cloexec(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

constexpr Calls kReal{real_open, ::lseek, ::fstat, ::mmap,    ::munmap,
                      ::madvise, ::pread, ::close, ::fstatfs, real_dup_cloexec};

Calls g_calls = kReal;

} // namespace

Calls& calls() noexcept {
    return g_calls;
}
const Calls& real_calls() noexcept {
    return kReal;
}

} // namespace tavrik::sys
