#include "tavrik/ranges.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tavrik/errors.h"
#include "tavrik/record_ends.h"

namespace tavrik::cli {

namespace {

std::string last_error_or(const char* fallback) {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : fallback;
}

// A pipe, FIFO or terminal is a stream: say so, and what to do instead.
std::string with_pipe_hint(const std::string& path, const std::string& reason) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return reason;
    const std::string hint = "; use `tavrik exec -` to cut a stream";
    if (S_ISFIFO(st.st_mode)) return reason + " (a pipe)" + hint;
    if (S_ISCHR(st.st_mode)) return reason + hint;
    return reason;
}

// Ends the tool after a library call on path failed, by the kind of failure: "cannot open PATH:
// REASON" when the file could not be opened or is not one tavrik cuts (the library's words,
// with a hint for streams), "cannot plan PATH: REASON" when its data or the file itself was the
// trouble (an unterminated quoted field, a file changed meanwhile), "cannot read PATH: ..." for
// a failed read, and the library's message otherwise. `base` is where the data the library was
// given starts in the file, for offsets in the data; `verb` is what the tool was doing.
[[noreturn]] void file_failure(const std::string& path, const char* fallback, uint64_t base = 0,
                               const std::string& verb = "plan") {
    const char* reason = tavrik_last_error_reason();
    const std::string why = reason != nullptr ? reason : last_error_or(fallback);
    switch (tavrik_last_error_kind()) {
    case TAVRIK_ERROR_NOT_REGULAR_FILE:
        work_error("cannot open " + path + ": " + with_pipe_hint(path, why));
    case TAVRIK_ERROR_OS:
        if (const int err = tavrik_last_os_error(); err != 0)
            work_error("cannot open " + path + ": " + std::strerror(err));
        work_error("cannot open " + path + ": " + why);
    case TAVRIK_ERROR_READ:
        work_error("cannot read " + path + ": " + why);
    case TAVRIK_ERROR_UNTERMINATED_QUOTE:
        if (base != 0)
            work_error("cannot " + verb + " " + path +
                       ": unterminated quoted field: the quote at offset " +
                       std::to_string(base + tavrik_last_error_offset()) + " never closes");
        work_error("cannot " + verb + " " + path + ": " + why);
    case TAVRIK_ERROR_FILE_CHANGED:
        work_error("cannot " + verb + " " + path + ": " + why);
    case TAVRIK_ERROR_ARGUMENT:
        // An option the library refused, named by the part of the input it is about.
        if (tavrik_last_error_field() == TAVRIK_FIELD_WINDOW_BYTES)
            usage_error("--window must be at least 64K (65536 bytes)");
        work_error(path + ": " + last_error_or(fallback));
    default:
        work_error(path + ": " + last_error_or(fallback));
    }
}

class Handle {
  public:
    explicit Handle(const std::string& path) : path_(path), h_(tavrik_open(path.c_str())) {
        if (h_ == nullptr) file_failure(path, "failed to open or map file");
    }
    ~Handle() { tavrik_free(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    CEngineHandle* get() const { return h_; }

    // Scan and partition calls return 0 both for an empty file and on failure; the error kind
    // tells them apart.
    size_t checked(size_t count) const {
        if (count == 0 && tavrik_last_error_kind() != TAVRIK_ERROR_NONE)
            file_failure(path_, "scanning failed");
        return count;
    }

    // The current chunk table as file offsets.
    RangeList ranges(size_t count) const {
        RangeList out;
        out.ranges.resize(count);
        for (size_t i = 0; i < count; ++i) {
            if (tavrik_get_range(h_, i, &out.ranges[i]) != 0)
                work_error("reading chunk " + std::to_string(i) + ": " + last_error_or("failed"));
        }
        return out;
    }

  private:
    std::string path_;
    CEngineHandle* h_;
};

// Plans into an array of `capacity` ranges, the most the plan can have (the partition count, or
// the file size when smaller), so one call reads the file once. Only a file that grew between
// the size taken for `capacity` and the plan reports a larger count; plan again with that.
RangeList plan_input(const std::string& path, const tavrik_input& input, uint64_t capacity,
                     uint64_t partitions, const RecordRule& rule, uint64_t base = 0) {
    RangeList out;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (capacity > SIZE_MAX / sizeof(ByteRange))
            work_error("cannot plan " + path + ": too many partitions");
        out.ranges.resize(static_cast<size_t>(capacity));
        size_t count = 0;
        const int32_t rc = tavrik_plan(&input, partitions, rule.get(), out.ranges.data(),
                                       out.ranges.size(), &count);
        if (rc == 0) {
            out.ranges.resize(count);
            return out;
        }
        if (rc != -2) file_failure(path, "planning failed", base);
        capacity = count;
    }
    work_error("cannot plan " + path + ": the file keeps changing size while it is planned");
}

// The most ranges a plan of `partitions` partitions can have for a file of `size` bytes (at least
// one slot, so the array is never null).
uint64_t most_ranges(uint64_t partitions, uint64_t size) {
    return std::max<uint64_t>(1, std::min(partitions, size));
}

// The size of path or fd now; 0 when it is no regular file, which planning refuses and names.
uint64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                                 : 0;
}

uint64_t size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

RangeList chunk_ranges(const std::string& path, uint64_t target, const RecordRule& rule) {
    Handle h(path);
    return h.ranges(h.checked(tavrik_scan(h.get(), target, rule.get())));
}

RangeList fixed_ranges(const std::string& path, uint64_t size) {
    Handle h(path);
    return h.ranges(h.checked(tavrik_scan_fixed(h.get(), size)));
}

RangeList partition_ranges(const std::string& path, uint64_t partitions, const RecordRule& rule) {
    Handle h(path);
    return h.ranges(h.checked(tavrik_partition(h.get(), partitions, rule.get())));
}

RangeList plan_ranges(const std::string& path, uint64_t partitions, const RecordRule& rule,
                      uint32_t source_mode, uint64_t window) {
    const tavrik_input input = tavrik_path_input(path.c_str(), source_mode, window);
    return plan_input(path, input, most_ranges(partitions, size_of(path)), partitions, rule);
}

UniqueFd open_input(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd) return fd;
    const int err = errno;
    // A socket cannot be opened for reading (ENXIO); opened as a mere path, the library refuses
    // it and names it.
    if (err == ENXIO) {
        const UniqueFd place(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (place) require_regular_file(place.get(), path);
    }
    work_error("cannot open " + path + ": " + std::strerror(err));
}

void require_regular_file(int fd, const std::string& path) {
    // The library refuses it at once, without reading, and names what it is (a procfs file
    // looks regular to fstat, but its size says nothing of its content).
    const tavrik_input input = tavrik_fd_input(fd, TAVRIK_SOURCE_PREAD, 0);
    if (tavrik_check_input(&input, nullptr) != 0) file_failure(path, "not a regular file");
}

RangeList plan_ranges(int fd, const std::string& path, uint64_t partitions, const RecordRule& rule,
                      uint32_t source_mode, uint64_t window) {
    const tavrik_input input = tavrik_fd_input(fd, source_mode, window);
    return plan_input(path, input, most_ranges(partitions, size_of(fd)), partitions, rule);
}

uint64_t count_records(int fd, const std::string& path, const RecordRule& rule) {
    const tavrik_input input = tavrik_fd_input(fd, TAVRIK_SOURCE_PREAD, 65536);
    uint64_t count = 0;
    if (tavrik_count_records(&input, rule.get(), &count) != 0)
        file_failure(path, "counting records failed", 0, "count");
    return count;
}

namespace {

struct FileTail {
    int fd;
    uint64_t from;
};

int64_t read_tail(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
    const auto* t = static_cast<const FileTail*>(context);
    for (;;) {
        const ssize_t r = ::pread(t->fd, buffer, length, static_cast<off_t>(t->from + offset));
        if (r >= 0) return r;
        if (errno != EINTR) return -errno;
    }
}

} // namespace

RangeList plan_ranges_after(int fd, const std::string& path, uint64_t from, uint64_t size,
                            uint64_t partitions, const RecordRule& rule) {
    FileTail tail{fd, from};
    const tavrik_input input = tavrik_reader_input(read_tail, &tail, size - from);
    RangeList out =
        plan_input(path, input, most_ranges(partitions, size - from), partitions, rule, from);
    for (ByteRange& r : out.ranges) {
        r.start += from;
        r.end += from;
    }
    return out;
}

uint64_t header_end(int fd, const std::string& path, const RecordRule& rule, uint64_t records,
                    uint64_t& found) {
    RecordEnds ends(rule);
    std::vector<char> buffer(size_t{1} << 16);
    uint64_t offset = 0, last = 0;
    found = 0;
    for (;;) {
        const ssize_t r = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) work_error("cannot read " + path + ": " + std::strerror(errno));
        if (r == 0) break;
        size_t got = 0;
        offset += ends.feed(buffer.data(), static_cast<size_t>(r), records - found, got, last);
        found += got;
        if (found == records) return last;
    }
    std::string error;
    if (const std::optional<uint64_t> end = ends.finish(error)) {
        last = *end;
        if (++found == records) return last;
    }
    if (!error.empty()) work_error("cannot plan " + path + ": " + error);
    // A last record without its delimiter is a record too.
    if (last < offset) ++found;
    return offset;
}

} // namespace tavrik::cli
