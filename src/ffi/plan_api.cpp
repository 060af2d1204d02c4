// Range planning for a path, a descriptor or a caller's reader, for hosts that want offsets only
// and no open handle, and the segment summaries that let several hosts plan CSV cuts together.
// tavrik_plan() takes the input and the record rule as values; the functions of one rule and one
// input each are thin wrappers that keep their own names in messages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ffi/guard.h"
#include "ffi/input_value.h"
#include "ffi/record_rule.h"
#include "ffi/versioned_struct.h"
#include "source/plan_partition_ranges.h"
#include "tavrik.h"

namespace tavrik {
namespace {

// The checks after the input's and the rule's, in their order of precedence.
const char* output_error(const tavrik_input& input, size_t requested_partitions,
                         const ::ByteRange* out_ranges, size_t out_capacity,
                         const size_t* out_count) noexcept {
    if (out_count == nullptr) return "out_count is null";
    if (out_ranges == nullptr && out_capacity != 0)
        return "out_ranges is null with non-zero capacity";
    if (requested_partitions == 0) return "requested_partitions must be > 0";
    if (input.kind != TAVRIK_INPUT_READER && input.source_mode > 2)
        return "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
    return nullptr;
}

// Reports a plan to the caller: the count, then the ranges if they fit.
int32_t deliver(const Result<Ranges, IoError>& planned, ::ByteRange* out_ranges,
                size_t out_capacity, size_t* out_count) {
    if (!planned) {
        set_error("range planning failed: ", planned.error());
        return -1;
    }
    const Ranges& ranges = planned.value();
    *out_count = ranges.size();
    if (ranges.size() > out_capacity) return -2;
    for (size_t i = 0; i < ranges.size(); ++i)
        out_ranges[i] = ::ByteRange{ranges[i].start, ranges[i].end};
    return 0;
}

// The input and the rule, each checked; false after setting the first failing check's message.
bool read_values(const tavrik_input* in, const tavrik_record_rule* rule, tavrik_input& input,
                 RecordRule& r) {
    if (const char* e = input_error(in, input)) {
        set_error(e);
        return false;
    }
    return read_record_rule(rule, r);
}

int32_t plan(std::string_view name, const tavrik_input* in, size_t requested_partitions,
             const tavrik_record_rule* rule, ::ByteRange* out_ranges, size_t out_capacity,
             size_t* out_count) noexcept {
    return guarded(name, int32_t{-1}, [&]() -> int32_t {
        tavrik_input input{};
        RecordRule r;
        if (!read_values(in, rule, input, r)) return -1;
        if (const char* e =
                output_error(input, requested_partitions, out_ranges, out_capacity, out_count)) {
            set_error(e);
            return -1;
        }
        return deliver(plan_ranges(plan_input(input), requested_partitions, r), out_ranges,
                       out_capacity, out_count);
    });
}

int32_t count(const tavrik_input* in, const tavrik_record_rule* rule,
              uint64_t* out_count) noexcept {
    return guarded("tavrik_count_records", int32_t{-1}, [&]() -> int32_t {
        tavrik_input input{};
        RecordRule r;
        if (!read_values(in, rule, input, r)) return -1;
        const char* e = out_count == nullptr ? "out_count is null"
                        : input.kind != TAVRIK_INPUT_READER && input.source_mode > 2
                            ? "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"
                            : nullptr;
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        auto counted = count_records(plan_input(input), r);
        if (!counted) {
            set_error("counting records failed: ", counted.error());
            return -1;
        }
        *out_count = counted.value();
        return 0;
    });
}

// Hands a summary to the caller: its size, then its bytes if they fit.
int32_t deliver_summary(const CsvSegmentSummary& summary, uint8_t* out, size_t capacity,
                        size_t* out_size) {
    const std::vector<uint8_t> bytes = encode_csv_summary(summary);
    *out_size = bytes.size();
    if (bytes.size() > capacity) return -2;
    std::copy(bytes.begin(), bytes.end(), out);
    return 0;
}

// The checks of a summary's output, after the rule's.
const char* summary_output_error(const RecordRule& r, const uint8_t* out, size_t capacity,
                                 const size_t* out_size) noexcept {
    if (!r.csv) return "segment summaries need a CSV rule";
    if (out_size == nullptr) return "out_size is null";
    if (out == nullptr && capacity != 0) return "out is null with non-zero capacity";
    return nullptr;
}

int32_t summarize(const tavrik_record_rule* rule, const uint8_t* data, size_t size, uint64_t offset,
                  uint32_t ends_data, uint8_t* out, size_t capacity, size_t* out_size) noexcept {
    return guarded("tavrik_summarize_segment", int32_t{-1}, [&]() -> int32_t {
        RecordRule r;
        if (!read_record_rule(rule, r)) return -1;
        const char* e = !r.csv                         ? "segment summaries need a CSV rule"
                        : data == nullptr && size != 0 ? "data is null with non-zero size"
                        : size > UINT64_MAX - offset
                            ? "segment passes 2^64 bytes"
                            : summary_output_error(r, out, capacity, out_size);
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        return deliver_summary(
            summarize_csv_segment(Bytes(data, size), offset, ends_data != 0, r.dialect), out,
            capacity, out_size);
    });
}

int32_t summarize_input(const tavrik_input* in, uint64_t start, uint64_t end,
                        const tavrik_record_rule* rule, uint8_t* out, size_t capacity,
                        size_t* out_size) noexcept {
    return guarded("tavrik_summarize_input_segment", int32_t{-1}, [&]() -> int32_t {
        tavrik_input input{};
        RecordRule r;
        if (!read_values(in, rule, input, r)) return -1;
        const char* e = !r.csv        ? "segment summaries need a CSV rule"
                        : start > end ? "start is past end"
                                      : summary_output_error(r, out, capacity, out_size);
        if (e == nullptr && input.kind != TAVRIK_INPUT_READER && input.source_mode > 2)
            e = "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        auto summary = summarize_input_segment(plan_input(input), r, start, end);
        if (!summary) {
            set_error("summarising a segment failed: ", summary.error());
            return -1;
        }
        return deliver_summary(summary.value(), out, capacity, out_size);
    });
}

int32_t compose(const tavrik_record_rule* rule, const uint8_t* const* summaries,
                const size_t* sizes, size_t count, ::ByteRange* out_ranges,
                size_t out_capacity) noexcept {
    return guarded("tavrik_compose_segments", int32_t{-1}, [&]() -> int32_t {
        RecordRule r;
        if (!read_record_rule(rule, r)) return -1;
        const char* e = !r.csv                  ? "segment summaries need a CSV rule"
                        : count == 0            ? "count must be > 0"
                        : summaries == nullptr  ? "summaries is null"
                        : sizes == nullptr      ? "sizes is null"
                        : out_ranges == nullptr ? "out_ranges is null"
                        : out_capacity < count  ? "out_capacity is smaller than count"
                                                : nullptr;
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        std::vector<CsvSegmentSummary> decoded;
        decoded.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            if (summaries[k] == nullptr) {
                set_error("segment summary " + std::to_string(k) + " is null", ErrorKind::Argument);
                return -1;
            }
            auto s = decode_csv_summary(Bytes(summaries[k], sizes[k]), r.dialect, k);
            if (!s) {
                set_error("", s.error());
                return -1;
            }
            decoded.push_back(std::move(s.value()));
        }
        auto composed = compose_csv_summaries(decoded);
        if (!composed) {
            const bool argument = composed.error().error_kind() == ErrorKind::Argument;
            set_error(argument ? "" : "range planning failed: ", composed.error());
            return -1;
        }
        for (size_t k = 0; k < count; ++k)
            out_ranges[k] = ::ByteRange{composed.value()[k].start, composed.value()[k].end};
        return 0;
    });
}

} // namespace
} // namespace tavrik

using tavrik::plan;

extern "C" {

TAVRIK_API int32_t tavrik_count_records(const tavrik_input* input, const tavrik_record_rule* rule,
                                        uint64_t* out_count) {
    return tavrik::count(input, rule, out_count);
}

TAVRIK_API int32_t tavrik_summarize_segment(const tavrik_record_rule* rule, const uint8_t* data,
                                            size_t size, uint64_t offset, uint32_t ends_data,
                                            uint8_t* out, size_t capacity, size_t* out_size) {
    return tavrik::summarize(rule, data, size, offset, ends_data, out, capacity, out_size);
}

TAVRIK_API int32_t tavrik_summarize_input_segment(const tavrik_input* input, uint64_t start,
                                                  uint64_t end, const tavrik_record_rule* rule,
                                                  uint8_t* out, size_t capacity, size_t* out_size) {
    return tavrik::summarize_input(input, start, end, rule, out, capacity, out_size);
}

TAVRIK_API int32_t tavrik_compose_segments(const tavrik_record_rule* rule,
                                           const uint8_t* const* summaries, const size_t* sizes,
                                           size_t count, ByteRange* out_ranges,
                                           size_t out_capacity) {
    return tavrik::compose(rule, summaries, sizes, count, out_ranges, out_capacity);
}

TAVRIK_API int32_t tavrik_plan(const tavrik_input* input, size_t requested_partitions,
                               const tavrik_record_rule* rule, ByteRange* out_ranges,
                               size_t out_capacity, size_t* out_count) {
    return plan("tavrik_plan", input, requested_partitions, rule, out_ranges, out_capacity,
                out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges(const char* path, size_t requested_partitions,
                                                const uint8_t* delimiter, size_t delimiter_len,
                                                uint32_t source_mode, size_t window_bytes,
                                                ByteRange* out_ranges, size_t out_capacity,
                                                size_t* out_count) {
    const tavrik_input in = tavrik_path_input(path, source_mode, window_bytes);
    const tavrik_record_rule rule = tavrik_delimiter_rule(delimiter, delimiter_len);
    return plan("tavrik_plan_partition_ranges", &in, requested_partitions, &rule, out_ranges,
                out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_fd(int fd, size_t requested_partitions,
                                                   const uint8_t* delimiter, size_t delimiter_len,
                                                   uint32_t source_mode, size_t window_bytes,
                                                   ByteRange* out_ranges, size_t out_capacity,
                                                   size_t* out_count) {
    const tavrik_input in = tavrik_fd_input(fd, source_mode, window_bytes);
    const tavrik_record_rule rule = tavrik_delimiter_rule(delimiter, delimiter_len);
    return plan("tavrik_plan_partition_ranges_fd", &in, requested_partitions, &rule, out_ranges,
                out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_reader(tavrik_read_fn read, void* context,
                                                       uint64_t size, size_t requested_partitions,
                                                       const uint8_t* delimiter,
                                                       size_t delimiter_len, ByteRange* out_ranges,
                                                       size_t out_capacity, size_t* out_count) {
    const tavrik_input in = tavrik_reader_input(read, context, size);
    const tavrik_record_rule rule = tavrik_delimiter_rule(delimiter, delimiter_len);
    return plan("tavrik_plan_partition_ranges_reader", &in, requested_partitions, &rule, out_ranges,
                out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_csv(const char* path, size_t requested_partitions,
                                                    uint8_t quote, uint8_t separator,
                                                    uint32_t source_mode, size_t window_bytes,
                                                    ByteRange* out_ranges, size_t out_capacity,
                                                    size_t* out_count) {
    const tavrik_input in = tavrik_path_input(path, source_mode, window_bytes);
    const tavrik_record_rule rule = tavrik_csv_rule(quote, separator);
    return plan("tavrik_plan_partition_ranges_csv", &in, requested_partitions, &rule, out_ranges,
                out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_csv_fd(int fd, size_t requested_partitions,
                                                       uint8_t quote, uint8_t separator,
                                                       uint32_t source_mode, size_t window_bytes,
                                                       ByteRange* out_ranges, size_t out_capacity,
                                                       size_t* out_count) {
    const tavrik_input in = tavrik_fd_input(fd, source_mode, window_bytes);
    const tavrik_record_rule rule = tavrik_csv_rule(quote, separator);
    return plan("tavrik_plan_partition_ranges_csv_fd", &in, requested_partitions, &rule, out_ranges,
                out_capacity, out_count);
}

TAVRIK_API int32_t tavrik_plan_partition_ranges_csv_reader(
    tavrik_read_fn read, void* context, uint64_t size, size_t requested_partitions, uint8_t quote,
    uint8_t separator, ByteRange* out_ranges, size_t out_capacity, size_t* out_count) {
    const tavrik_input in = tavrik_reader_input(read, context, size);
    const tavrik_record_rule rule = tavrik_csv_rule(quote, separator);
    return plan("tavrik_plan_partition_ranges_csv_reader", &in, requested_partitions, &rule,
                out_ranges, out_capacity, out_count);
}

} // extern "C"
