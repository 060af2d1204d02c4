#include "common/syscalls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tavrik::sys {
namespace {

int real_open(const char* path, int flags) { return ::open(path, flags); }

constexpr Calls kReal{real_open, ::lseek, ::fstat, ::mmap, ::munmap, ::madvise, ::pread, ::close};

Calls g_calls = kReal;

} // namespace

Calls& calls() noexcept { return g_calls; }
const Calls& real_calls() noexcept { return kReal; }

} // namespace tavrik::sys
