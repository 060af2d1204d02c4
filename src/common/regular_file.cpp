/*
 * Turns a path or a caller's descriptor into an open descriptor plus a size, refusing what is not
 * a regular file with a meaningful size. Both entry points first hold a descriptor of their own in
 * a UniqueFd, then check that descriptor. The refusals are decided in one place,
 * regular_file_status, from fstat and then fstatfs.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace tavrik {
namespace {

// File systems whose files report a size that says nothing of their content (0 for
// /proc/cpuinfo, 4096 for most of sysfs): a cut computed from it would lose data or invent it.
const char* pseudo_file_system(long type) noexcept {
    // Compared as unsigned, since a value such as 0xde5e81e4 does not fit a signed 32-bit long.
    switch (static_cast<unsigned long>(type)) {
    case 0x9fa0:
        return "procfs";
    case 0x62656572:
        return "sysfs";
    case 0x64626720:
        return "debugfs";
    case 0x74726163:
        return "tracefs";
    case 0x73636673:
        return "securityfs";
    case 0x27e0eb:
        return "cgroupfs";
    case 0x63677270:
        return "cgroup2fs";
    case 0x62656570:
        return "configfs";
    case 0xcafe4a11:
        return "bpffs";
    case 0x6165676c:
        return "pstorefs";
    case 0xde5e81e4:
        return "efivarfs";
    case 0x65735543:
        return "fusectl";
    default:
        return nullptr;
    }
}

// Meant for messages once S_ISREG has failed: a regular file would come out as unknown.
const char* file_type_name(mode_t mode) noexcept {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "directory";
    case S_IFIFO:
        return "FIFO";
    case S_IFSOCK:
        return "socket";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFLNK:
        return "symbolic link";
    default:
        return "unknown file type";
    }
}

} // namespace

Result<uint64_t, IoError> check_regular_file(int fd) {
    auto status = regular_file_status(fd);
    if (!status) return unexpected(std::move(status.error()));
    return status.value().size;
}

Result<FileStatus, IoError> regular_file_status(int fd) {
    struct stat st {};
    if (sys::fstat(fd, &st) != 0) return unexpected(IoError::os(errno));
    if (!S_ISREG(st.st_mode)) {
        const int reason = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        return unexpected(IoError::not_regular_file(
            std::string("not a regular file: ") + file_type_name(st.st_mode), reason));
    }
    struct statfs fs {};
    // A failing fstatfs is no error: the file system is then left unjudged and the file can still
    // pass.
    if (sys::fstatfs(fd, &fs) == 0) {
        if (const char* name = pseudo_file_system(fs.f_type))
            return unexpected(
                IoError::not_regular_file(std::string("not a regular file: ") + name +
                                              " file (its size does not describe its content)",
                                          ENODEV));
    }
    // Must come before the cast below, which would turn -1 into 18446744073709551615.
    if (st.st_size < 0) return unexpected(IoError::invalid_data("file size is negative"));
    constexpr int64_t kNs = 1000000000;
    // The braces widen tv_sec to 64 bits before the multiplication; 2 s and 500000000 ns give
    // 2500000000.
    return FileStatus{static_cast<uint64_t>(st.st_size),
                      int64_t{st.st_mtim.tv_sec} * kNs + st.st_mtim.tv_nsec,
                      int64_t{st.st_ctim.tv_sec} * kNs + st.st_ctim.tv_nsec,
                      static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
}

Result<RegularFile, IoError> open_regular_file(std::string_view path) {
    // c_str() effectively ends at the first NUL, so without this test a path of "a", NUL, "b"
    // would open "a".
    const size_t nul = path.find('\0');
    if (nul != std::string_view::npos)
        return unexpected(
            IoError::invalid_input("path contains a NUL byte at position " + std::to_string(nul)));
    const std::string c_path(path);
    // One attempt: an interrupted open is reported, not retried, so a signal can always stop
    // the caller. O_NONBLOCK keeps open() itself from waiting for a FIFO's writer.
    UniqueFd fd(sys::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        // Saved first, since the stat() below may overwrite errno.
        const int e = errno;
        // A Unix socket cannot be opened at all; name it rather than show "no such device".
        struct stat st {};
        // ENXIO has causes other than a socket, so the path is looked up; if that fails or finds
        // something else, the error of the open stands.
        if (e == ENXIO && ::stat(c_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return unexpected(IoError::not_regular_file("not a regular file: socket", ENODEV));
        return unexpected(IoError::os(e));
    }
    // Checks the open descriptor, not the path, so a file renamed into place meanwhile is not
    // mistaken for the one opened.
    auto size = check_regular_file(fd.get());
    if (!size) return unexpected(std::move(size.error()));
    return RegularFile{std::move(fd), size.value()};
}

Result<RegularFile, IoError> adopt_regular_file(int fd) {
    // The duplicate shares its file offset with the caller's descriptor: moving one moves the
    // other.
    UniqueFd own(sys::dup_cloexec(fd));
    if (!own.valid()) return unexpected(IoError::os(errno));
    auto size = check_regular_file(own.get());
    if (!size) return unexpected(std::move(size.error()));
    return RegularFile{std::move(own), size.value()};
}

} // namespace tavrik
