/*
 * Recognises the input by its device and inode numbers, which stay the same whatever path or link
 * leads to it. The constructor records the pair, check() compares it with what a path names now,
 * and create() compares it again with the file it really opened.
 */
#include "tavrik/output_guard.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrik/errors.h"

namespace tavrik::cli {

OutputGuard::OutputGuard(int input_fd) {
    struct stat st {};
    if (::fstat(input_fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    guarded_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

void OutputGuard::refuse(const std::string& path) {
    work_error("'" + path + "' would overwrite input; aborting");
}

void OutputGuard::check(const std::string& path) const {
    struct stat st {};
    if (guarded_ && ::stat(path.c_str(), &st) == 0 && is_input(st.st_dev, st.st_ino)) refuse(path);
}

UniqueFd OutputGuard::create(const std::string& path, int flags) const {
    check(path); // before the open: opening a FIFO that is the input could wait
    UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        // errno is saved first, as building the message may change it.
        const int err = errno;
        system_error("cannot create " + path + ": " + std::strerror(err), err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        system_error("cannot create " + path + ": " + std::strerror(err), err);
    }
    // Truncation must wait for this test, so callers must not pass O_TRUNC in flags: the open
    // itself would then empty the input.
    if (is_input(st.st_dev, st.st_ino)) refuse(path);
    if (S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
        const int err = errno;
        system_error("cannot truncate " + path + ": " + std::strerror(err), err);
    }
    return fd;
}

} // namespace tavrik::cli
