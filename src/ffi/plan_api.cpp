// Range planning for a path, for hosts that want offsets only and no open handle.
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

// The argument tests in their order of precedence; the first failure's message, or null.
const char* argument_error(const char* path, size_t requested_partitions, const uint8_t* delimiter,
                           size_t delimiter_len, uint32_t source_mode, const ByteRange* out_ranges,
                           size_t out_capacity, const size_t* out_count) noexcept {
    if (path == nullptr) return "path is null";
    if (delimiter_len == 0) return "delimiter_len must be > 0";
    if (delimiter == nullptr) return "delimiter is null";
    if (delimiter_len > kMaxDelimiterLen) return "delimiter_len exceeds supported range";
    if (out_count == nullptr) return "out_count is null";
    if (out_ranges == nullptr && out_capacity != 0)
        return "out_ranges is null with non-zero capacity";
    if (requested_partitions == 0) return "requested_partitions must be > 0";
    if (source_mode > 2) return "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
    return nullptr;
}

} // namespace

extern "C" TAVRIK_API int32_t tavrik_plan_partition_ranges(
    const char* path, size_t requested_partitions, const uint8_t* delimiter, size_t delimiter_len,
    uint32_t source_mode, size_t window_bytes, ByteRange* out_ranges, size_t out_capacity,
    size_t* out_count) {
    return tavrik::guarded("tavrik_plan_partition_ranges", int32_t{-1}, [&]() -> int32_t {
        if (const char* message =
                argument_error(path, requested_partitions, delimiter, delimiter_len, source_mode,
                               out_ranges, out_capacity, out_count)) {
            tavrik::set_error(message);
            return -1;
        }
        // The path's bytes go to the OS unchanged, as tavrik_open passes them: converting them
        // to text would name a different file whenever they are not valid UTF-8.
        const tavrik::PlanConfig config{window_bytes, kScanBufferBytes,
                                        static_cast<tavrik::SourceMode>(source_mode)};
        const auto planned =
            tavrik::plan_partition_ranges(std::string_view(path), requested_partitions,
                                          tavrik::Bytes(delimiter, delimiter_len), config);
        if (!planned) {
            tavrik::set_error("range planning failed: " + planned.error().text());
            return -1;
        }
        const tavrik::Ranges& ranges = planned.value();
        *out_count = ranges.size();
        if (ranges.size() > out_capacity) return -2;
        for (size_t i = 0; i < ranges.size(); ++i)
            out_ranges[i] = ByteRange{ranges[i].start, ranges[i].end};
        return 0;
    });
}
