#include "tavrik/ranges.h"

#include "tavrik/errors.h"

namespace tavrik::cli {

namespace {

std::string last_error_or(const char* fallback) {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : fallback;
}

const uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

class Handle {
  public:
    explicit Handle(const std::string& path) : h_(tavrik_open(path.c_str())) {
        if (h_ == nullptr) work_error(path + ": " + last_error_or("cannot open"));
    }
    ~Handle() { tavrik_free(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    CEngineHandle* get() const { return h_; }

    // Reads the current chunk table back as offsets. Chunk pointers all point into one mapping
    // of the whole file, so an offset is the distance from the first chunk's pointer, which sits
    // at offset 0.
    RangeList ranges(size_t count) const {
        RangeList out;
        out.ranges.reserve(count);
        const uint8_t* base = nullptr;
        for (size_t i = 0; i < count; ++i) {
            CChunk c;
            if (tavrik_get_chunk(h_, i, &c) != 0)
                work_error("reading chunk " + std::to_string(i) + ": " + last_error_or("failed"));
            if (i == 0) base = c.data;
            const auto start = static_cast<uint64_t>(c.data - base);
            out.ranges.push_back(ByteRange{start, start + c.len});
        }
        return out;
    }

  private:
    CEngineHandle* h_;
};

// Scan and partition calls return 0 both for an empty file and on failure; the error text
// tells them apart.
size_t checked(size_t count, const std::string& path) {
    if (count == 0 && tavrik_last_error() != nullptr) work_error(path + ": " + tavrik_last_error());
    return count;
}

} // namespace

RangeList chunk_ranges(const std::string& path, uint64_t target, const std::string& delimiter) {
    Handle h(path);
    const size_t n = checked(
        tavrik_scan_chunks_pattern(h.get(), target, bytes_of(delimiter), delimiter.size()), path);
    return h.ranges(n);
}

RangeList fixed_ranges(const std::string& path, uint64_t size) {
    Handle h(path);
    return h.ranges(checked(tavrik_scan_fixed(h.get(), size), path));
}

RangeList partition_ranges(const std::string& path, uint64_t partitions,
                           const std::string& delimiter) {
    Handle h(path);
    const size_t n = checked(tavrik_partition_records_pattern(
                                 h.get(), partitions, bytes_of(delimiter), delimiter.size()),
                             path);
    return h.ranges(n);
}

RangeList plan_ranges(const std::string& path, uint64_t partitions, const std::string& delimiter,
                      uint32_t source_mode, uint64_t window) {
    // Ask for the count first, then plan into an array of that size. If the file grows between
    // the two calls the second one reports a larger count; try again with that.
    RangeList out;
    size_t capacity = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        out.ranges.resize(capacity);
        size_t count = 0;
        const int32_t rc = tavrik_plan_partition_ranges(
            path.c_str(), partitions, bytes_of(delimiter), delimiter.size(), source_mode, window,
            capacity == 0 ? nullptr : out.ranges.data(), capacity, &count);
        if (rc == 0) {
            out.ranges.resize(count);
            return out;
        }
        if (rc != -2) work_error(path + ": " + last_error_or("planning failed"));
        capacity = count;
    }
    work_error(path + ": the file keeps changing size while it is planned");
}

} // namespace tavrik::cli
