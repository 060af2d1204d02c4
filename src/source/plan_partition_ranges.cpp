#include "source/plan_partition_ranges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/internal_failure.h"
#include "mmap/mmap_file.h"
#include "mmap/windowed_mmap_file.h"
#include "source/mmap_source.h"
#include "source/planner.h"
#include "source/pread_source.h"
#include "source/windowed_mmap_source.h"

namespace tavrik {
namespace {

// A NUL-terminated copy for the OS; a NUL inside the path would silently name another file.
Result<std::string, IoError> path_for_os(std::string_view path) {
    const size_t nul = path.find('\0');
    if (nul != std::string_view::npos)
        return unexpected(
            IoError::invalid_input("path contains a NUL byte at position " + std::to_string(nul)));
    return std::string(path);
}

Result<Ranges, IoError> plan_mapped(std::string_view path, uint64_t count, Bytes delimiter,
                                    uint64_t scan) {
    std::optional<MmapFile> map;
    {
        auto c_path = path_for_os(path);
        if (!c_path) return unexpected(std::move(c_path.error()));
        map = MmapFile::open(c_path.value().c_str());
    }
    if (!map) return unexpected(IoError::other("failed to open or map file"));
    map->advise_sequential();
    const MmapSource source(std::move(*map));
    return plan_partition_boundaries(source, count, delimiter, scan);
}

Result<Ranges, IoError> plan_windowed(std::string_view path, uint64_t count, Bytes delimiter,
                                      uint64_t window, uint64_t scan) {
    if (window < WindowedMmapFile::kMinWindow)
        return unexpected(IoError::invalid_input("window_bytes must be at least 64 KiB"));
    UniqueFd fd;
    {
        auto c_path = path_for_os(path);
        if (!c_path) return unexpected(std::move(c_path.error()));
        // One attempt: an interrupted open is reported, not retried.
        fd = UniqueFd(sys::open(c_path.value().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return unexpected(IoError::os(errno));
    }
    const off_t size = sys::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return unexpected(IoError::invalid_data("file size does not fit in usize"));
    const WindowedMmapSource source(std::move(fd), static_cast<uint64_t>(size), window);
    return plan_partition_boundaries(source, count, delimiter, scan);
}

Result<Ranges, IoError> plan_pread(std::string_view path, uint64_t count, Bytes delimiter,
                                   uint64_t scan) {
    if (path.find('\0') != std::string_view::npos)
        return unexpected(IoError::invalid_input("file name contained an unexpected NUL byte"));
    const std::string c_path(path);
    int raw;
    do {
        raw = sys::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return unexpected(IoError::os(errno));
    UniqueFd fd(raw);
    struct stat st {};
    if (sys::fstat(fd.get(), &st) != 0) return unexpected(IoError::os(errno));
    const PreadSource source(std::move(fd), static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)));
    return plan_partition_boundaries(source, count, delimiter, scan);
}

} // namespace

Result<Ranges, IoError> plan_partition_ranges(std::string_view path, uint64_t count,
                                              Bytes delimiter, const PlanConfig& config) {
    if (delimiter.empty()) fail_internal("delimiter must not be empty");
    if (count == 0) return Ranges{};
    const uint64_t scan = std::max<uint64_t>(config.scan_buffer_bytes, 1);
    switch (config.source_mode) {
    case SourceMode::Mmap:
        return plan_mapped(path, count, delimiter, scan);
    case SourceMode::Windowed:
        return plan_windowed(path, count, delimiter, config.window_bytes, scan);
    case SourceMode::Pread:
        return plan_pread(path, count, delimiter, scan);
    }
    fail_internal("unknown source mode");
}

} // namespace tavrik
