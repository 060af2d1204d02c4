// Chunking and partitioning of an opened file by a record rule. Each call computes its new table
// completely before installing it, so a failed call leaves the previous table (and its chunks) in
// place. The functions of one rule each are thin wrappers that keep their own names in messages.
#include <cstdint>
#include <string_view>

#include "ffi/engine.h"
#include "ffi/guard.h"
#include "ffi/record_rule.h"
#include "ffi/rule_calls.h"
#include "scanner/chunk_boundaries.h"
#include "scanner/csv_segments.h"
#include "scanner/partition_boundaries.h"
#include "tavrik.h"

using namespace tavrik;

namespace {

// Sets the message itself, so callers only have to return their failure value. It must run before
// anything reads handle->map.
bool check_handle(const CEngineHandle* handle) {
    if (handle != nullptr) return true;
    set_error("handle is null");
    return false;
}

// Installs a scan's ranges, or reports why it failed and leaves the table alone.
size_t install(CEngineHandle* handle, Result<Ranges, IoError> ranges) {
    if (!ranges) {
        set_error({}, ranges.error());
        return 0;
    }
    return install_ranges(handle->chunks, std::move(ranges).value());
}

// Picks the search for the rule's kind. The csv test comes first because only the other kind goes
// on to its delimiter; there, a one-byte delimiter such as a newline takes the single-byte search
// and a two-byte one such as "\r\n" the pattern search.
Result<Ranges, IoError> chunks_of(Bytes data, uint64_t target, const RecordRule& rule) {
    if (rule.csv()) return find_csv_chunk_boundaries(data, target, rule.dialect());
    const Bytes delimiter = rule.delimiter();
    if (delimiter.size() == 1) return find_chunk_boundaries(data, target, delimiter[0]);
    return find_chunk_boundaries_pattern(data, target, delimiter);
}

// Makes the same choice as chunks_of, but with a number of partitions in place of a target size.
// The rule's threads value reaches only the csv search; for a delimiter it has no effect here.
Result<Ranges, IoError> partitions_of(Bytes data, uint64_t count, const RecordRule& rule) {
    if (rule.csv())
        return find_csv_partition_boundaries(data, count, rule.dialect(), rule.threads());
    const Bytes delimiter = rule.delimiter();
    if (delimiter.size() == 1) return find_partition_boundaries(data, count, delimiter[0]);
    return find_partition_boundaries_pattern(data, count, delimiter);
}

} // namespace

size_t tavrik::scan_by_rule(std::string_view name, CEngineHandle* handle, size_t target_size,
                            const tavrik_record_rule* rule) noexcept {
    return guarded(name, size_t{0}, [&]() -> size_t {
        if (!check_handle(handle)) return 0;
        // The rule is read before the file's length is looked at, so a bad rule is refused even
        // when the file is empty.
        const std::optional<RecordRule> r = read_record_rule(rule);
        if (!r) return 0;
        // An empty file needs no search: an empty table is installed, so chunks of an earlier call
        // do not linger.
        if (handle->map.len() == 0) return install_ranges(handle->chunks, {});
        return install(handle, chunks_of(handle->map.contents(), target_size, *r));
    });
}

size_t tavrik::partition_by_rule(std::string_view name, CEngineHandle* handle,
                                 size_t requested_partitions,
                                 const tavrik_record_rule* rule) noexcept {
    return guarded(name, size_t{0}, [&]() -> size_t {
        if (!check_handle(handle)) return 0;
        const std::optional<RecordRule> r = read_record_rule(rule);
        if (!r) return 0;
        if (handle->map.len() == 0) return install_ranges(handle->chunks, {});
        // Tested after the empty-file case, so 0 partitions is an error only for a file with
        // content. It returns before any install, which keeps the previous table.
        if (requested_partitions == 0) {
            set_error("requested_partitions must be > 0", ErrorField::RequestedPartitions);
            return 0;
        }
        return install(handle, partitions_of(handle->map.contents(), requested_partitions, *r));
    });
}

extern "C" {

// Hands the caller's pointer on unchecked; a null rule is refused in read_record_rule, after the
// handle check.
TAVRIK_API size_t tavrik_scan(CEngineHandle* handle, size_t target_size,
                              const tavrik_record_rule* rule) {
    return scan_by_rule("tavrik_scan", handle, target_size, rule);
}

TAVRIK_API size_t tavrik_partition(CEngineHandle* handle, size_t requested_partitions,
                                   const tavrik_record_rule* rule) {
    return partition_by_rule("tavrik_partition", handle, requested_partitions, rule);
}

TAVRIK_API size_t tavrik_scan_chunks(CEngineHandle* handle, size_t target_size) {
    // The rule is built from the address of this local, which outlives the scan_by_rule call, so a
    // pointer kept in the rule stays valid throughout the scan.
    const uint8_t newline = '\n';
    const tavrik_record_rule rule = tavrik_delimiter_rule(&newline, 1);
    return scan_by_rule("tavrik_scan_chunks", handle, target_size, &rule);
}

TAVRIK_API size_t tavrik_scan_chunks_ex(CEngineHandle* handle, size_t target_size,
                                        uint8_t delimiter) {
    // Points at the by-value parameter, which lives until this function returns. The length is
    // given as 1, so a zero byte works as a delimiter like any other value.
    const tavrik_record_rule rule = tavrik_delimiter_rule(&delimiter, 1);
    // Reports itself under the name of the newline form, whose guard it has always been.
    return scan_by_rule("tavrik_scan_chunks", handle, target_size, &rule);
}

TAVRIK_API size_t tavrik_scan_chunks_pattern(CEngineHandle* handle, size_t target_size,
                                             const uint8_t* delimiter, size_t delimiter_len) {
    // Pointer and length go into the rule as given and are judged when scan_by_rule reads it. A
    // length of 1 ends up in the same single-byte search as tavrik_scan_chunks_ex.
    const tavrik_record_rule rule = tavrik_delimiter_rule(delimiter, delimiter_len);
    return scan_by_rule("tavrik_scan_chunks_pattern", handle, target_size, &rule);
}

TAVRIK_API size_t tavrik_partition_records(CEngineHandle* handle, size_t requested_partitions,
                                           uint8_t delimiter) {
    // As in the scan form, the parameter's address is good for the whole call below.
    const tavrik_record_rule rule = tavrik_delimiter_rule(&delimiter, 1);
    return partition_by_rule("tavrik_partition_records", handle, requested_partitions, &rule);
}

TAVRIK_API size_t tavrik_partition_records_pattern(CEngineHandle* handle,
                                                   size_t requested_partitions,
                                                   const uint8_t* delimiter, size_t delimiter_len) {
    // A multi-byte delimiter reaches find_partition_boundaries_pattern through partitions_of; a
    // single byte takes the route of tavrik_partition_records, with only the name in messages
    // differing.
    const tavrik_record_rule rule = tavrik_delimiter_rule(delimiter, delimiter_len);
    return partition_by_rule("tavrik_partition_records_pattern", handle, requested_partitions,
                             &rule);
}

} // extern "C"
