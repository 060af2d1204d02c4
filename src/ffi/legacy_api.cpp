// The legacy functions of one source or one rule each: wrappers that build the input and the
// rule values and call the functions that take them, under their own names in messages.
#define TAVRIK_DISABLE_DEPRECATE_WARNINGS
#include "ffi/rule_calls.h"
#include "tavrik.h"

using tavrik::partition_by_rule;
using tavrik::plan_by_rule;
using tavrik::scan_by_rule;

extern "C" {

// The rule lives on this function's stack and is passed by address, so it is valid only until
// scan_by_rule returns. The handle and target size are passed on unchecked.
TAVRIK_API size_t tavrik_scan_chunks_csv(CEngineHandle* handle, size_t target_size, uint8_t quote,
                                         uint8_t separator) {
    const tavrik_record_rule rule = tavrik_csv_rule(quote, separator);
    return scan_by_rule("tavrik_scan_chunks_csv", handle, target_size, &rule);
}

// Differs from the scan wrapper in the call it ends in: the number passed on is a count of
// partitions, not a target size.
TAVRIK_API size_t tavrik_partition_records_csv(CEngineHandle* handle, size_t requested_partitions,
                                               uint8_t quote, uint8_t separator) {
    const tavrik_record_rule rule = tavrik_csv_rule(quote, separator);
    return partition_by_rule("tavrik_partition_records_csv", handle, requested_partitions, &rule);
}

// Returns what plan_by_rule returns: 0 with the ranges written, -2 when out_capacity is too small,
// -1 with a message. The descriptor is checked there before the delimiter, so fd -1 gives "fd must
// be >= 0" even if the delimiter is bad too.
TAVRIK_API int32_t tavrik_plan_partition_ranges_fd(int fd, size_t requested_partitions,
                                                   const uint8_t* delimiter, size_t delimiter_len,
                                                   uint32_t source_mode, size_t window_bytes,
                                                   ByteRange* out_ranges, size_t out_capacity,
                                                   size_t* out_count) {
    const tavrik_input in = tavrik_fd_input(fd, source_mode, window_bytes);
    const tavrik_record_rule rule = tavrik_delimiter_rule(delimiter, delimiter_len);
    return plan_by_rule("tavrik_plan_partition_ranges_fd", &in, requested_partitions, &rule,
                        out_ranges, out_capacity, out_count);
}

// Takes no source mode or window, since the caller's function supplies the bytes; plan_by_rule
// skips the source mode check for a reader. A null read is refused there with "read is null", and
// context is passed on without a check.
TAVRIK_API int32_t tavrik_plan_partition_ranges_reader(tavrik_read_fn read, void* context,
                                                       uint64_t size, size_t requested_partitions,
                                                       const uint8_t* delimiter,
                                                       size_t delimiter_len, ByteRange* out_ranges,
                                                       size_t out_capacity, size_t* out_count) {
    const tavrik_input in = tavrik_reader_input(read, context, size);
    const tavrik_record_rule rule = tavrik_delimiter_rule(delimiter, delimiter_len);
    return plan_by_rule("tavrik_plan_partition_ranges_reader", &in, requested_partitions, &rule,
                        out_ranges, out_capacity, out_count);
}

// Quote and separator take the place of the delimiter bytes; the path, mode and window go into the
// input just as for a delimiter plan. A null path is reported before a fault in the rule, and a
// bad source_mode only after the rule and the outputs have passed.
TAVRIK_API int32_t tavrik_plan_partition_ranges_csv(const char* path, size_t requested_partitions,
                                                    uint8_t quote, uint8_t separator,
                                                    uint32_t source_mode, size_t window_bytes,
                                                    ByteRange* out_ranges, size_t out_capacity,
                                                    size_t* out_count) {
    const tavrik_input in = tavrik_path_input(path, source_mode, window_bytes);
    const tavrik_record_rule rule = tavrik_csv_rule(quote, separator);
    return plan_by_rule("tavrik_plan_partition_ranges_csv", &in, requested_partitions, &rule,
                        out_ranges, out_capacity, out_count);
}

// The literal name passed on is the one the guard puts into its internal error messages, so it
// must match this function and not the one for a path.
TAVRIK_API int32_t tavrik_plan_partition_ranges_csv_fd(int fd, size_t requested_partitions,
                                                       uint8_t quote, uint8_t separator,
                                                       uint32_t source_mode, size_t window_bytes,
                                                       ByteRange* out_ranges, size_t out_capacity,
                                                       size_t* out_count) {
    const tavrik_input in = tavrik_fd_input(fd, source_mode, window_bytes);
    const tavrik_record_rule rule = tavrik_csv_rule(quote, separator);
    return plan_by_rule("tavrik_plan_partition_ranges_csv_fd", &in, requested_partitions, &rule,
                        out_ranges, out_capacity, out_count);
}

// Combines the reader input with the CSV rule. As in the other planning wrappers, a null
// out_ranges with out_capacity 0 asks for the count alone: *out_count is set, and the result is -2
// if there are ranges to return.
TAVRIK_API int32_t tavrik_plan_partition_ranges_csv_reader(
    tavrik_read_fn read, void* context, uint64_t size, size_t requested_partitions, uint8_t quote,
    uint8_t separator, ByteRange* out_ranges, size_t out_capacity, size_t* out_count) {
    const tavrik_input in = tavrik_reader_input(read, context, size);
    const tavrik_record_rule rule = tavrik_csv_rule(quote, separator);
    return plan_by_rule("tavrik_plan_partition_ranges_csv_reader", &in, requested_partitions, &rule,
                        out_ranges, out_capacity, out_count);
}

} // extern "C"
