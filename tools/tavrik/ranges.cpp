#include "tavrik/ranges.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrik/errors.h"
#include "tavrik/record_cutter.h"

namespace tavrik::cli {

namespace {

constexpr std::string_view planning_failed = "range planning failed: ";
constexpr std::string_view not_regular = "not a regular file";

const uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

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

// tavrik_open() tells only the error number when it refuses a file; the planner opens files the
// same way and names what the file is ("not a regular file: FIFO"). Empty when it does not.
std::string refusal_reason(const std::string& path) {
    const uint8_t newline = '\n';
    size_t count = 0;
    if (tavrik_plan_partition_ranges(path.c_str(), 1, &newline, 1, TAVRIK_SOURCE_PREAD, 0, nullptr,
                                     0, &count) != -1)
        return {};
    const std::string message = last_error_or("");
    std::string_view reason = message;
    if (reason.starts_with(planning_failed)) reason.remove_prefix(planning_failed.size());
    return reason.starts_with(not_regular) ? std::string(reason) : std::string();
}

// Ends the tool after a library call on path failed: "cannot open PATH: REASON" when the file
// could not be opened or is not one tavrik cuts, "cannot plan PATH: REASON" when planning failed
// otherwise (the file changed meanwhile), or the library's message as it is.
[[noreturn]] void file_failure(const std::string& path, const char* fallback) {
    const int os_error = tavrik_last_os_error();
    const std::string message = last_error_or(fallback);
    std::string_view reason = message;
    const bool planning = reason.starts_with(planning_failed);
    if (planning) reason.remove_prefix(planning_failed.size());

    if (reason.starts_with(not_regular))
        work_error("cannot open " + path + ": " + with_pipe_hint(path, std::string(reason)));
    if (os_error == EISDIR || os_error == ENODEV) {
        if (const std::string refused = refusal_reason(path); !refused.empty())
            work_error("cannot open " + path + ": " + with_pipe_hint(path, refused));
    }
    if (os_error != 0) work_error("cannot open " + path + ": " + std::strerror(os_error));
    if (planning) work_error("cannot plan " + path + ": " + std::string(reason));
    work_error(path + ": " + message);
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

    // Scan and partition calls return 0 both for an empty file and on failure; the error text
    // tells them apart.
    size_t checked(size_t count) const {
        if (count == 0 && tavrik_last_error() != nullptr)
            work_error(path_ + ": " + tavrik_last_error());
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
template <typename Plan>
RangeList plan_into_array(const std::string& path, uint64_t capacity, Plan plan) {
    RangeList out;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (capacity > SIZE_MAX / sizeof(ByteRange))
            work_error("cannot plan " + path + ": too many partitions");
        out.ranges.resize(static_cast<size_t>(capacity));
        size_t count = 0;
        const int32_t rc = plan(out.ranges.data(), out.ranges.size(), &count);
        if (rc == 0) {
            out.ranges.resize(count);
            return out;
        }
        if (rc != -2) file_failure(path, "planning failed");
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
    const std::string& d = rule.delimiter;
    return h.ranges(
        h.checked(rule.csv ? tavrik_scan_chunks_csv(h.get(), target, rule.quote, rule.separator)
                           : tavrik_scan_chunks_pattern(h.get(), target, bytes_of(d), d.size())));
}

RangeList fixed_ranges(const std::string& path, uint64_t size) {
    Handle h(path);
    return h.ranges(h.checked(tavrik_scan_fixed(h.get(), size)));
}

RangeList partition_ranges(const std::string& path, uint64_t partitions, const RecordRule& rule) {
    Handle h(path);
    const std::string& d = rule.delimiter;
    return h.ranges(h.checked(
        rule.csv ? tavrik_partition_records_csv(h.get(), partitions, rule.quote, rule.separator)
                 : tavrik_partition_records_pattern(h.get(), partitions, bytes_of(d), d.size())));
}

RangeList plan_ranges(const std::string& path, uint64_t partitions, const RecordRule& rule,
                      uint32_t source_mode, uint64_t window) {
    const std::string& d = rule.delimiter;
    const uint64_t capacity = most_ranges(partitions, size_of(path));
    return plan_into_array(path, capacity, [&](ByteRange* out, size_t capacity, size_t* count) {
        if (rule.csv)
            return tavrik_plan_partition_ranges_csv(path.c_str(), partitions, rule.quote,
                                                    rule.separator, source_mode, window, out,
                                                    capacity, count);
        return tavrik_plan_partition_ranges(path.c_str(), partitions, bytes_of(d), d.size(),
                                            source_mode, window, out, capacity, count);
    });
}

UniqueFd open_input(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd) return fd;
    const int err = errno;
    // A socket cannot be opened at all (ENXIO); the planner names it.
    if (err == ENXIO) {
        if (const std::string refused = refusal_reason(path); !refused.empty())
            work_error("cannot open " + path + ": " + refused);
    }
    work_error("cannot open " + path + ": " + std::strerror(err));
}

void require_regular_file(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return;
    // The planner refuses it at once and names what it is.
    plan_ranges(fd, path, 1, RecordRule{}, TAVRIK_SOURCE_PREAD, 65536);
    work_error("cannot open " + path + ": not a regular file");
}

RangeList plan_ranges(int fd, const std::string& path, uint64_t partitions, const RecordRule& rule,
                      uint32_t source_mode, uint64_t window) {
    const std::string& d = rule.delimiter;
    const uint64_t capacity = most_ranges(partitions, size_of(fd));
    return plan_into_array(path, capacity, [&](ByteRange* out, size_t capacity, size_t* count) {
        if (rule.csv)
            return tavrik_plan_partition_ranges_csv_fd(fd, partitions, rule.quote, rule.separator,
                                                       source_mode, window, out, capacity, count);
        return tavrik_plan_partition_ranges_fd(fd, partitions, bytes_of(d), d.size(), source_mode,
                                               window, out, capacity, count);
    });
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
    const std::string& d = rule.delimiter;
    const uint64_t most = most_ranges(partitions, size - from);
    RangeList out =
        plan_into_array(path, most, [&](ByteRange* ranges, size_t capacity, size_t* count) {
            if (rule.csv)
                return tavrik_plan_partition_ranges_csv_reader(
                    read_tail, &tail, size - from, partitions, rule.quote, rule.separator, ranges,
                    capacity, count);
            return tavrik_plan_partition_ranges_reader(read_tail, &tail, size - from, partitions,
                                                       bytes_of(d), d.size(), ranges, capacity,
                                                       count);
        });
    for (ByteRange& r : out.ranges) {
        r.start += from;
        r.end += from;
    }
    return out;
}

uint64_t header_end(int fd, const std::string& path, const RecordRule& rule, uint64_t records,
                    uint64_t& found) {
    RecordCutter cutter(rule);
    std::string data; // from the start of the file: headers are short
    uint64_t remaining = records;
    for (;;) {
        const size_t have = data.size();
        data.resize(have + (size_t{1} << 16));
        const ssize_t r =
            ::pread(fd, data.data() + have, data.size() - have, static_cast<off_t>(have));
        if (r < 0 && errno == EINTR) {
            data.resize(have);
            continue;
        }
        if (r < 0) work_error("cannot read " + path + ": " + std::strerror(errno));
        data.resize(have + static_cast<size_t>(r));
        if (r == 0) {
            if (const std::string why = cutter.end_of_data_error(); !why.empty())
                work_error("cannot plan " + path + ": " + why);
            // A last record without its delimiter is a record too.
            found = records - remaining + (cutter.last_end() < data.size() ? 1 : 0);
            return data.size();
        }
        if (cutter.advance_records(data.data(), 0, data.size(), remaining)) {
            found = records;
            return cutter.last_end();
        }
    }
}

} // namespace tavrik::cli
