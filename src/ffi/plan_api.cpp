// Range planning for a path, a descriptor or a caller's reader, for hosts that want offsets only
// and no open handle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ffi/guard.h"
#include "source/plan_partition_ranges.h"
#include "tavrik.h"

namespace {

constexpr uint64_t kMaxDelimiterLen = 9223372036854775807ULL;
constexpr uint64_t kScanBufferBytes = 1048576;

// The argument tests after the source's and the delimiter's own, in their order of precedence;
// the first failure's message, or null. source_mode is not tested when the caller has no mode
// to give.
const char* output_error(size_t requested_partitions, const uint32_t* source_mode,
                         const ByteRange* out_ranges, size_t out_capacity,
                         const size_t* out_count) noexcept {
    if (out_count == nullptr) return "out_count is null";
    if (out_ranges == nullptr && out_capacity != 0)
        return "out_ranges is null with non-zero capacity";
    if (requested_partitions == 0) return "requested_partitions must be > 0";
    if (source_mode != nullptr && *source_mode > 2)
        return "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
    return nullptr;
}

const char* argument_error(size_t requested_partitions, const uint8_t* delimiter,
                           size_t delimiter_len, const uint32_t* source_mode,
                           const ByteRange* out_ranges, size_t out_capacity,
                           const size_t* out_count) noexcept {
    if (delimiter_len == 0) return "delimiter_len must be > 0";
    if (delimiter == nullptr) return "delimiter is null";
    if (delimiter_len > kMaxDelimiterLen) return "delimiter_len exceeds supported range";
    return output_error(requested_partitions, source_mode, out_ranges, out_capacity, out_count);
}

const char* csv_argument_error(size_t requested_partitions, tavrik::CsvDialect dialect,
                               const uint32_t* source_mode, const ByteRange* out_ranges,
                               size_t out_capacity, const size_t* out_count) noexcept {
    if (const char* e = tavrik::csv_dialect_error(dialect)) return e;
    return output_error(requested_partitions, source_mode, out_ranges, out_capacity, out_count);
}

// Reports a plan to the caller: the count, then the ranges if they fit.
int32_t deliver(const tavrik::Result<tavrik::Ranges, tavrik::IoError>& planned,
                ByteRange* out_ranges, size_t out_capacity, size_t* out_count) {
    if (!planned) {
        tavrik::set_error_with_os("range planning failed: " + planned.error().text(),
                                  planned.error().os_error());
        return -1;
    }
    const tavrik::Ranges& ranges = planned.value();
    *out_count = ranges.size();
    if (ranges.size() > out_capacity) return -2;
    for (size_t i = 0; i < ranges.size(); ++i)
        out_ranges[i] = ByteRange{ranges[i].start, ranges[i].end};
    return 0;
}

tavrik::PlanConfig config_of(uint32_t source_mode, size_t window_bytes) {
    return {window_bytes, kScanBufferBytes, static_cast<tavrik::SourceMode>(source_mode)};
}

// The body of every planning function: the first argument error, else the plan delivered.
template <class Plan>
int32_t plan_call(const char* name, const char* argument_message, Plan plan, ByteRange* out_ranges,
                  size_t out_capacity, size_t* out_count) noexcept {
    return tavrik::guarded(name, int32_t{-1}, [&]() -> int32_t {
        if (argument_message != nullptr) {
            tavrik::set_error(argument_message);
            return -1;
        }
        return deliver(plan(), out_ranges, out_capacity, out_count);
    });
}

} // namespace

extern "C" {

// The path's bytes go to the OS unchanged, as tavrik_open passes them: converting them to text
// would name a different file whenever they are not valid UTF-8.

TAVRIK_API int32_t tavrik_plan_partition_ranges(const char* path, size_t requested_partitions,
                                                const uint8_t* delimiter, size_t delimiter_len,
                                                uint32_t source_mode, size_t window_bytes,
                                                ByteRange* out_ranges, size_t out_capacity,
                                                size_t* out_count) {
    return plan_call(
        "tavrik_plan_partition_ranges",
        path == nullptr ? "path is null"
                        : argument_error(requested_partitions, delimiter, delimiter_len,
                                         &source_mode, out_ranges, out_capacity, out_count),
        [&] {
            return tavrik::plan_partition_ranges(std::string_view(path), requested_partitions,
                                                 tavrik::Bytes(delimiter, delimiter_len),
                                                 config_of(source_mode, window_bytes));
        },
        out_ranges, out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_fd(int fd, size_t requested_partitions,
                                                   const uint8_t* delimiter, size_t delimiter_len,
                                                   uint32_t source_mode, size_t window_bytes,
                                                   ByteRange* out_ranges, size_t out_capacity,
                                                   size_t* out_count) {
    return plan_call(
        "tavrik_plan_partition_ranges_fd",
        fd < 0 ? "fd must be >= 0"
               : argument_error(requested_partitions, delimiter, delimiter_len, &source_mode,
                                out_ranges, out_capacity, out_count),
        [&] {
            return tavrik::plan_partition_ranges_fd(fd, requested_partitions,
                                                    tavrik::Bytes(delimiter, delimiter_len),
                                                    config_of(source_mode, window_bytes));
        },
        out_ranges, out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_reader(tavrik_read_fn read, void* context,
                                                       uint64_t size, size_t requested_partitions,
                                                       const uint8_t* delimiter,
                                                       size_t delimiter_len, ByteRange* out_ranges,
                                                       size_t out_capacity, size_t* out_count) {
    return plan_call(
        "tavrik_plan_partition_ranges_reader",
        read == nullptr ? "read is null"
                        : argument_error(requested_partitions, delimiter, delimiter_len, nullptr,
                                         out_ranges, out_capacity, out_count),
        [&] {
            return tavrik::plan_partition_ranges_reader(read, context, size, requested_partitions,
                                                        tavrik::Bytes(delimiter, delimiter_len),
                                                        kScanBufferBytes);
        },
        out_ranges, out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_csv(const char* path, size_t requested_partitions,
                                                    uint8_t quote, uint8_t separator,
                                                    uint32_t source_mode, size_t window_bytes,
                                                    ByteRange* out_ranges, size_t out_capacity,
                                                    size_t* out_count) {
    const tavrik::CsvDialect dialect{quote, separator};
    return plan_call(
        "tavrik_plan_partition_ranges_csv",
        path == nullptr ? "path is null"
                        : csv_argument_error(requested_partitions, dialect, &source_mode,
                                             out_ranges, out_capacity, out_count),
        [&] {
            return tavrik::plan_csv_partition_ranges(std::string_view(path), requested_partitions,
                                                     dialect, config_of(source_mode, window_bytes));
        },
        out_ranges, out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_csv_fd(int fd, size_t requested_partitions,
                                                       uint8_t quote, uint8_t separator,
                                                       uint32_t source_mode, size_t window_bytes,
                                                       ByteRange* out_ranges, size_t out_capacity,
                                                       size_t* out_count) {
    const tavrik::CsvDialect dialect{quote, separator};
    return plan_call(
        "tavrik_plan_partition_ranges_csv_fd",
        fd < 0 ? "fd must be >= 0"
               : csv_argument_error(requested_partitions, dialect, &source_mode, out_ranges,
                                    out_capacity, out_count),
        [&] {
            return tavrik::plan_csv_partition_ranges_fd(fd, requested_partitions, dialect,
                                                        config_of(source_mode, window_bytes));
        },
        out_ranges, out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_csv_reader(
    tavrik_read_fn read, void* context, uint64_t size, size_t requested_partitions, uint8_t quote,
    uint8_t separator, ByteRange* out_ranges, size_t out_capacity, size_t* out_count) {
    const tavrik::CsvDialect dialect{quote, separator};
    return plan_call(
        "tavrik_plan_partition_ranges_csv_reader",
        read == nullptr ? "read is null"
                        : csv_argument_error(requested_partitions, dialect, nullptr, out_ranges,
                                             out_capacity, out_count),
        [&] {
            return tavrik::plan_csv_partition_ranges_reader(
                read, context, size, requested_partitions, dialect, kScanBufferBytes);
        },
        out_ranges, out_capacity, out_count);
}

} // extern "C"
