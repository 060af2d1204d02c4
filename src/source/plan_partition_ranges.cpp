#include "source/plan_partition_ranges.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/internal_failure.h"
#include "common/regular_file.h"
#include "mmap/mmap_file.h"
#include "source/csv_planner.h"
#include "source/mmap_source.h"
#include "source/planner.h"
#include "source/pread_source.h"
#include "source/reader_source.h"
#include "source/record_counter.h"
#include "source/windowed_mmap_source.h"

namespace tavrik {
namespace {

// Whether the file behind fd still has the size it was planned at. A file cut short meanwhile
// would otherwise yield ranges past its end; one rewritten longer, ranges that miss its tail.
Result<bool, IoError> check_unchanged(int fd, uint64_t planned_size) {
    auto now = check_regular_file(fd);
    if (!now) return unexpected(std::move(now.error()));
    if (now.value() != planned_size) return unexpected(IoError::file_changed());
    return true;
}

// The whole-file mapping mode reads every failure to open, size or map the file the same way, as
// tavrik_open() does (callers match the text); the kind, the OS error number and the reason
// still tell why.
IoError open_or_map_failure(IoError e) {
    if (e.error_kind() == ErrorKind::Argument) return e;
    return std::move(e).shown_as("failed to open or map file");
}

// plan(source, scan) reads any source; the file is checked again once it is done.
template <class Plan>
auto plan_through(const ByteSource& source, int fd, uint64_t scan, Plan& plan)
    -> decltype(plan(source, scan)) {
    auto planned = plan(source, scan);
    if (!planned) return planned;
    auto same = check_unchanged(fd, source.len());
    if (!same) return unexpected(std::move(same.error()));
    return planned;
}

template <class Plan>
auto plan_file(RegularFile file, const PlanConfig& config, Plan plan)
    -> decltype(plan(std::declval<const ByteSource&>(), uint64_t{})) {
    const uint64_t scan = std::max<uint64_t>(config.scan_buffer_bytes, 1);
    const int fd = file.fd.get(); // owned by the source below until the call returns
    switch (config.source_mode) {
    case SourceMode::Mmap: {
        if (file.size == 0) { // nothing to map: read the empty file as such
            const PreadSource source(std::move(file.fd), 0);
            return plan_through(source, fd, scan, plan);
        }
        auto map = MmapFile::map(std::move(file));
        if (!map) return unexpected(open_or_map_failure(std::move(map.error())));
        map.value().advise_sequential();
        const MmapSource source(std::move(map).value());
        auto planned = plan_through(source, fd, scan, plan);
        // Nothing is read in this mode: an OS error came from sizing the file again.
        if (!planned && planned.error().error_kind() == ErrorKind::Os)
            return unexpected(open_or_map_failure(std::move(planned.error())));
        return planned;
    }
    case SourceMode::Windowed: {
        const uint64_t size = file.size;
        const WindowedMmapSource source(std::move(file.fd), size, config.window_bytes);
        return plan_through(source, fd, scan, plan);
    }
    case SourceMode::Pread: {
        const uint64_t size = file.size;
        const PreadSource source(std::move(file.fd), size);
        return plan_through(source, fd, scan, plan);
    }
    }
    fail_internal("unknown source mode");
}

// What no mode can read with, before any file is touched. (The rule was checked when it was
// made.)
Result<bool, IoError> check_config(const PlanConfig& config) {
    if (config.source_mode == SourceMode::Windowed &&
        config.window_bytes < WindowedMmapFile::kMinWindow)
        return unexpected(IoError::invalid_input("window_bytes must be at least 64 KiB")
                              .about(ErrorField::WindowBytes));
    return true;
}

PlanConfig config_of(const PlanInput& in) noexcept {
    return in.kind == PlanInput::Kind::Reader
               ? PlanConfig{0, in.config.scan_buffer_bytes, SourceMode::Pread}
               : in.config;
}

// Checks the rule and the configuration, opens the input and reads it with plan(source, scan).
template <class Plan>
auto read_input(const PlanInput& in, Plan plan)
    -> decltype(plan(std::declval<const ByteSource&>(), uint64_t{})) {
    const PlanConfig config = config_of(in);
    auto ok = check_config(config);
    if (!ok) return unexpected(std::move(ok.error()));
    if (in.kind == PlanInput::Kind::Reader) {
        const ReaderSource source(in.read, in.context, in.size);
        return plan(source, std::max<uint64_t>(config.scan_buffer_bytes, 1));
    }
    auto file =
        in.kind == PlanInput::Kind::Path ? open_regular_file(in.path) : adopt_regular_file(in.fd);
    if (!file) {
        if (config.source_mode == SourceMode::Mmap)
            return unexpected(open_or_map_failure(std::move(file.error())));
        return unexpected(std::move(file.error()));
    }
    return plan_file(std::move(file.value()), config, plan);
}

} // namespace

Result<FileStatus, IoError> check_plan_input(const PlanInput& in) {
    auto ok = check_config(config_of(in));
    if (!ok) return unexpected(std::move(ok.error()));
    if (in.kind == PlanInput::Kind::Reader) return FileStatus{in.size, 0, 0, 0, 0};
    auto file =
        in.kind == PlanInput::Kind::Path ? open_regular_file(in.path) : adopt_regular_file(in.fd);
    if (!file) return unexpected(std::move(file.error()));
    return regular_file_status(file.value().fd.get());
}

Result<Ranges, IoError> plan_ranges(const PlanInput& input, uint64_t count,
                                    const RecordRule& rule) {
    if (count == 0) return Ranges{};
    return read_input(input, [&](const ByteSource& source, uint64_t scan) {
        return rule.csv() ? plan_csv_partition_boundaries(source, count, rule.dialect(), scan,
                                                          rule.threads())
                          : plan_partition_boundaries(source, count, rule.delimiter(), scan);
    });
}

Result<uint64_t, IoError> count_records(const PlanInput& input, const RecordRule& rule) {
    return read_input(input, [&](const ByteSource& source, uint64_t scan) {
        return count_source_records(source, rule, scan);
    });
}

Result<CsvSegmentSummary, IoError> summarize_input_segment(const PlanInput& input,
                                                           const RecordRule& rule, uint64_t begin,
                                                           uint64_t end) {
    if (!rule.csv()) fail_internal("segment summaries need a CSV rule");
    return read_input(input, [&](const ByteSource& source, uint64_t scan) {
        return summarize_source_segment(source, rule.dialect(), begin, end, scan);
    });
}

Result<Ranges, IoError> plan_partition_ranges(std::string_view path, uint64_t count,
                                              Bytes delimiter, const PlanConfig& config) {
    PlanInput input;
    input.path = path;
    input.config = config;
    auto rule = RecordRule::delimited(delimiter);
    if (!rule) fail_internal("delimiter must not be empty");
    return plan_ranges(input, count, rule.value());
}

} // namespace tavrik
