#include "source/plan_partition_ranges.h"

#include <algorithm>

#include "common/internal_failure.h"
#include "common/regular_file.h"
#include "mmap/mmap_file.h"
#include "source/csv_planner.h"
#include "source/mmap_source.h"
#include "source/planner.h"
#include "source/pread_source.h"
#include "source/reader_source.h"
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

// plan(source, scan) plans over any source; the file is checked again once it is done.
template <class Plan>
Result<Ranges, IoError> plan_through(const ByteSource& source, int fd, uint64_t scan, Plan& plan) {
    auto planned = plan(source, scan);
    if (!planned) return planned;
    auto same = check_unchanged(fd, source.len());
    if (!same) return unexpected(std::move(same.error()));
    return planned;
}

template <class Plan>
Result<Ranges, IoError> plan_file(RegularFile file, const PlanConfig& config, Plan plan) {
    const uint64_t scan = std::max<uint64_t>(config.scan_buffer_bytes, 1);
    const int fd = file.fd.get(); // owned by the source below until the call returns
    switch (config.source_mode) {
    case SourceMode::Mmap: {
        if (file.size == 0) return Ranges{};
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

auto delimiter_plan(uint64_t count, Bytes delimiter) {
    return [count, delimiter](const ByteSource& source, uint64_t scan) {
        return plan_partition_boundaries(source, count, delimiter, scan);
    };
}

auto csv_plan(uint64_t count, CsvDialect dialect, uint32_t threads) {
    return [count, dialect, threads](const ByteSource& source, uint64_t scan) {
        return plan_csv_partition_boundaries(source, count, dialect, scan, threads);
    };
}

// Arguments that no mode can plan with, before any file is touched.
Result<bool, IoError> check_mode(const PlanConfig& config) {
    if (config.source_mode == SourceMode::Windowed &&
        config.window_bytes < WindowedMmapFile::kMinWindow)
        return unexpected(IoError::invalid_input("window_bytes must be at least 64 KiB"));
    return true;
}

Result<bool, IoError> check_config(Bytes delimiter, const PlanConfig& config) {
    if (delimiter.empty()) fail_internal("delimiter must not be empty");
    return check_mode(config);
}

Result<bool, IoError> check_config(CsvDialect dialect, const PlanConfig& config) {
    if (const char* e = csv_dialect_error(dialect)) return unexpected(IoError::invalid_input(e));
    return check_mode(config);
}

// Checks what no mode can plan with, then opens the file (open() gives a RegularFile) and plans.
template <class Open, class Plan>
Result<Ranges, IoError> open_and_plan(Result<bool, IoError> ok, uint64_t count, Open open,
                                      const PlanConfig& config, Plan plan) {
    if (!ok) return unexpected(std::move(ok.error()));
    if (count == 0) return Ranges{};
    auto file = open();
    if (!file) {
        if (config.source_mode == SourceMode::Mmap)
            return unexpected(open_or_map_failure(std::move(file.error())));
        return unexpected(std::move(file.error()));
    }
    return plan_file(std::move(file.value()), config, plan);
}

} // namespace

Result<Ranges, IoError> plan_partition_ranges(std::string_view path, uint64_t count,
                                              Bytes delimiter, const PlanConfig& config) {
    return open_and_plan(
        check_config(delimiter, config), count, [&] { return open_regular_file(path); }, config,
        delimiter_plan(count, delimiter));
}

Result<Ranges, IoError> plan_partition_ranges_fd(int fd, uint64_t count, Bytes delimiter,
                                                 const PlanConfig& config) {
    return open_and_plan(
        check_config(delimiter, config), count, [&] { return adopt_regular_file(fd); }, config,
        delimiter_plan(count, delimiter));
}

Result<Ranges, IoError> plan_partition_ranges_reader(ReadFn read, void* context, uint64_t len,
                                                     uint64_t count, Bytes delimiter,
                                                     uint64_t scan_buffer_bytes) {
    if (delimiter.empty()) fail_internal("delimiter must not be empty");
    const ReaderSource source(read, context, len);
    return plan_partition_boundaries(source, count, delimiter, scan_buffer_bytes);
}

Result<Ranges, IoError> plan_csv_partition_ranges(std::string_view path, uint64_t count,
                                                  CsvDialect dialect, const PlanConfig& config) {
    return open_and_plan(
        check_config(dialect, config), count, [&] { return open_regular_file(path); }, config,
        csv_plan(count, dialect, config.threads));
}

Result<Ranges, IoError> plan_csv_partition_ranges_fd(int fd, uint64_t count, CsvDialect dialect,
                                                     const PlanConfig& config) {
    return open_and_plan(
        check_config(dialect, config), count, [&] { return adopt_regular_file(fd); }, config,
        csv_plan(count, dialect, config.threads));
}

Result<Ranges, IoError> plan_csv_partition_ranges_reader(ReadFn read, void* context, uint64_t len,
                                                         uint64_t count, CsvDialect dialect,
                                                         uint64_t scan_buffer_bytes) {
    if (const char* e = csv_dialect_error(dialect)) return unexpected(IoError::invalid_input(e));
    const ReaderSource source(read, context, len);
    return plan_csv_partition_boundaries(source, count, dialect, scan_buffer_bytes);
}

} // namespace tavrik
