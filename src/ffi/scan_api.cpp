// Chunking and partitioning of an opened file. Each call computes its new table completely
// before installing it, so a failed call leaves the previous table (and its chunks) in place.
#include <cstdint>

#include "ffi/engine.h"
#include "ffi/guard.h"
#include "scanner/chunk_boundaries.h"
#include "scanner/csv_records.h"
#include "scanner/partition_boundaries.h"
#include "tavrik.h"

using namespace tavrik;

namespace {

constexpr uint64_t kMaxDelimiterLen = 9223372036854775807ULL;

// The delimiter tests shared by the pattern forms, in their order. Returns false after setting
// the message.
bool check_pattern(const uint8_t* delimiter, size_t delimiter_len) {
    if (delimiter_len == 0) {
        set_error("delimiter_len must be > 0");
        return false;
    }
    if (delimiter == nullptr) {
        set_error("delimiter is null");
        return false;
    }
    if (delimiter_len > kMaxDelimiterLen) {
        set_error("delimiter_len exceeds supported range");
        return false;
    }
    return true;
}

bool check_handle(const CEngineHandle* handle) {
    if (handle != nullptr) return true;
    set_error("handle is null");
    return false;
}

bool check_dialect(CsvDialect d) {
    const char* e = csv_dialect_error(d);
    if (e == nullptr) return true;
    set_error(e);
    return false;
}

// Installs a CSV scan's ranges, or reports why it failed and leaves the table alone.
size_t install_csv(CEngineHandle* handle, Result<Ranges, IoError> ranges) {
    if (!ranges) {
        set_error(ranges.error().text());
        return 0;
    }
    return install_ranges(handle->chunks, std::move(ranges).value());
}

bool check_partitions(size_t requested_partitions) {
    if (requested_partitions != 0) return true;
    set_error("requested_partitions must be > 0");
    return false;
}

} // namespace

extern "C" {

TAVRIK_API size_t tavrik_scan_chunks_ex(CEngineHandle* handle, size_t target_size,
                                        uint8_t delimiter) {
    return guarded("tavrik_scan_chunks", size_t{0}, [&]() -> size_t {
        if (!check_handle(handle)) return 0;
        if (handle->map.len() == 0) return install_ranges(handle->chunks, {});
        return install_ranges(
            handle->chunks, find_chunk_boundaries(handle->map.contents(), target_size, delimiter));
    });
}

TAVRIK_API size_t tavrik_scan_chunks(CEngineHandle* handle, size_t target_size) {
    return tavrik_scan_chunks_ex(handle, target_size, '\n');
}

TAVRIK_API size_t tavrik_scan_chunks_pattern(CEngineHandle* handle, size_t target_size,
                                             const uint8_t* delimiter, size_t delimiter_len) {
    return guarded("tavrik_scan_chunks_pattern", size_t{0}, [&]() -> size_t {
        if (!check_handle(handle) || !check_pattern(delimiter, delimiter_len)) return 0;
        return install_ranges(handle->chunks,
                              find_chunk_boundaries_pattern(handle->map.contents(), target_size,
                                                            Bytes(delimiter, delimiter_len)));
    });
}

TAVRIK_API size_t tavrik_partition_records(CEngineHandle* handle, size_t requested_partitions,
                                           uint8_t delimiter) {
    return guarded("tavrik_partition_records", size_t{0}, [&]() -> size_t {
        if (!check_handle(handle)) return 0;
        if (handle->map.len() == 0) return install_ranges(handle->chunks, {});
        if (!check_partitions(requested_partitions)) return 0;
        return install_ranges(
            handle->chunks,
            find_partition_boundaries(handle->map.contents(), requested_partitions, delimiter));
    });
}

TAVRIK_API size_t tavrik_partition_records_pattern(CEngineHandle* handle,
                                                   size_t requested_partitions,
                                                   const uint8_t* delimiter, size_t delimiter_len) {
    return guarded("tavrik_partition_records_pattern", size_t{0}, [&]() -> size_t {
        if (!check_handle(handle) || !check_pattern(delimiter, delimiter_len)) return 0;
        if (handle->map.len() == 0) return install_ranges(handle->chunks, {});
        if (!check_partitions(requested_partitions)) return 0;
        return install_ranges(handle->chunks, find_partition_boundaries_pattern(
                                                  handle->map.contents(), requested_partitions,
                                                  Bytes(delimiter, delimiter_len)));
    });
}

TAVRIK_API size_t tavrik_scan_chunks_csv(CEngineHandle* handle, size_t target_size, uint8_t quote,
                                         uint8_t separator) {
    return guarded("tavrik_scan_chunks_csv", size_t{0}, [&]() -> size_t {
        const CsvDialect dialect{quote, separator};
        if (!check_handle(handle) || !check_dialect(dialect)) return 0;
        return install_csv(handle,
                           find_csv_chunk_boundaries(handle->map.contents(), target_size, dialect));
    });
}

TAVRIK_API size_t tavrik_partition_records_csv(CEngineHandle* handle, size_t requested_partitions,
                                               uint8_t quote, uint8_t separator) {
    return guarded("tavrik_partition_records_csv", size_t{0}, [&]() -> size_t {
        const CsvDialect dialect{quote, separator};
        if (!check_handle(handle) || !check_dialect(dialect)) return 0;
        if (handle->map.len() == 0) return install_ranges(handle->chunks, {});
        if (!check_partitions(requested_partitions)) return 0;
        return install_csv(handle, find_csv_partition_boundaries(handle->map.contents(),
                                                                 requested_partitions, dialect));
    });
}

} // extern "C"
