/*
 * Turns a path, a descriptor or a caller's reader into one ByteSource plus the identity of the
 * input. Both file cases meet in one helper that takes the identity from the open descriptor,
 * while a reader is known by its size alone and is never marked as mappable.
 */
#include "compressed/compressed_input.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/regular_file.h"
#include "common/syscalls.h"
#include "source/pread_source.h"
#include "source/reader_source.h"

namespace tavrik {
namespace {

int64_t nanoseconds(const struct timespec& t) {
    // Widened before multiplying, so a narrower time_t cannot overflow.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Result<OpenedInput, IoError> from_file(Result<RegularFile, IoError> opened, SourceMode mode) {
    if (!opened) return unexpected(std::move(opened.error()));
    RegularFile file = std::move(opened).value();
    struct stat st {};
    // Asks the descriptor, not the path, so the identity is that of the file being read even if
    // the path is replaced meanwhile. It must come before the descriptor is moved into the source.
    if (sys::fstat(file.fd.get(), &st) != 0) return unexpected(IoError::os(errno));
    OpenedInput in;
    in.identity.size = file.size;
    in.identity.is_file = true;
    in.identity.mtime_ns = nanoseconds(st.st_mtim);
    in.identity.ctime_ns = nanoseconds(st.st_ctim);
    in.identity.inode = st.st_ino;
    in.identity.device = st.st_dev;
    in.source = std::make_unique<PreadSource>(std::move(file.fd), file.size);
    in.may_map = mode != SourceMode::Pread;
    return in;
}

} // namespace

Result<OpenedInput, IoError> open_compressed_input(const PlanInput& input) {
    switch (input.kind) {
    case PlanInput::Kind::Path:
        return from_file(open_regular_file(input.path), input.config.source_mode);
    case PlanInput::Kind::Fd:
        return from_file(adopt_regular_file(input.fd), input.config.source_mode);
    case PlanInput::Kind::Reader:
        break;
    }
    OpenedInput in;
    in.identity.size = input.size;
    in.source = std::make_unique<ReaderSource>(input.read, input.context, input.size);
    return in;
}

Result<std::vector<uint8_t>, IoError> read_head(const ByteSource& source, size_t n) {
    // Clipped to the source, so read_fully is not asked for bytes past the end: a 3-byte input
    // gives a 3-byte head.
    std::vector<uint8_t> head(std::min<uint64_t>(n, source.len()));
    auto got = read_fully(source, 0, head);
    if (!got) return unexpected(std::move(got.error()));
    return head;
}

} // namespace tavrik
