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
#include "ffi/rule_calls.h"
#include "ffi/versioned_struct.h"
#include "source/plan_partition_ranges.h"
#include "tavrik.h"

namespace tavrik {
namespace {

// Shared by the planning, counting, checking and summarising calls, so a bad mode reads the same
// from each.
constexpr const char* kSourceModeError = "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";

// A reader's source_mode is ignored: the value 3 is refused for a path or descriptor and passes
// for a reader.
bool bad_source_mode(const tavrik_input& input) noexcept {
    return input.kind != TAVRIK_INPUT_READER && input.source_mode > 2;
}

// The checks after the input's and the rule's, in their order of precedence.
RuleFault output_error(const tavrik_input& input, size_t requested_partitions,
                       const ::ByteRange* out_ranges, size_t out_capacity,
                       const size_t* out_count) noexcept {
    // Comes first because deliver writes the count through this pointer without testing it again.
    if (out_count == nullptr) return {"out_count is null", ErrorField::None};
    // Null with capacity 0 is allowed, so that a caller can ask how many ranges there are before
    // allocating room for them.
    if (out_ranges == nullptr && out_capacity != 0)
        return {"out_ranges is null with non-zero capacity", ErrorField::None};
    if (requested_partitions == 0)
        return {"requested_partitions must be > 0", ErrorField::RequestedPartitions};
    // Comes last: with 0 partitions and mode 3, the caller hears about the partitions.
    if (bad_source_mode(input)) return {kSourceModeError, ErrorField::SourceMode};
    return {nullptr, ErrorField::None};
}

// Reports a plan to the caller: the count, then the ranges if they fit.
int32_t deliver(const tavrik_input& input, Result<Ranges, IoError> planned, ::ByteRange* out_ranges,
                size_t out_capacity, size_t* out_count) {
    // On this path neither *out_count nor out_ranges is written.
    if (!planned) {
        set_error("range planning failed: ", about_input(input, std::move(planned.error())));
        return -1;
    }
    const Ranges& ranges = planned.value();
    *out_count = ranges.size();
    // The count is already stored, so the caller can allocate and try again: 5 ranges with
    // capacity 3 give *out_count 5, the result -2 and an untouched array. No message is set,
    // because -2 says it all.
    if (ranges.size() > out_capacity) return -2;
    for (size_t i = 0; i < ranges.size(); ++i)
        out_ranges[i] = ::ByteRange{ranges[i].start, ranges[i].end};
    return 0;
}

// Sets the fault's message and field; false when there is none.
bool report(const RuleFault& fault) {
    // Tests the message and not the field, because a passing check may still name a field.
    if (fault.message == nullptr) return false;
    set_error(fault.message, fault.field);
    return true;
}

// The input and the rule, each checked; nothing after setting the first failing check's message.
std::optional<RecordRule> read_values(const tavrik_input* in, const tavrik_record_rule* rule,
                                      tavrik_input& input) {
    // The rule isn't read until the input has passed, which gives input messages precedence in
    // every call that takes both.
    if (report(input_fault(in, input))) return std::nullopt;
    return read_record_rule(rule);
}

// Returns 0 with the count stored, or -1 with a message. There is no -2 here, as a single number
// always fits.
int32_t count(const tavrik_input* in, const tavrik_record_rule* rule,
              uint64_t* out_count) noexcept {
    return guarded("tavrik_count_records", int32_t{-1}, [&]() -> int32_t {
        tavrik_input input{};
        const std::optional<RecordRule> r = read_values(in, rule, input);
        if (!r) return -1;
        // Tested after the input and the rule but before the source mode, the same order as in
        // output_error.
        if (out_count == nullptr) {
            set_error("out_count is null");
            return -1;
        }
        if (bad_source_mode(input)) {
            set_error(kSourceModeError, ErrorField::SourceMode);
            return -1;
        }
        // The count goes through a local result, so *out_count keeps its old value when counting
        // fails.
        auto counted = count_records(plan_input(input), *r);
        if (!counted) {
            set_error("counting records failed: ", about_input(input, std::move(counted.error())));
            return -1;
        }
        *out_count = counted.value();
        return 0;
    });
}

// The size of tavrik_file_identity's first version: the least a caller may pass.
constexpr size_t kIdentityMinSize = sizeof(tavrik_file_identity);

// The values are gathered in a local struct, and write_versioned alone touches the caller's, whose
// struct_size check_input has already checked.
void write_identity(const FileStatus& st, tavrik_file_identity& out) noexcept {
    tavrik_file_identity identity{};
    identity.size = st.size;
    identity.mtime_ns = st.mtime_ns;
    identity.ctime_ns = st.ctime_ns;
    identity.inode = st.inode;
    identity.device = st.device;
    write_versioned(identity, &out);
}

// Checks the input as planning opens it, without reading it, and reports what it is.
int32_t check_input(const tavrik_input* in, tavrik_file_identity* out_identity) noexcept {
    return guarded("tavrik_check_input", int32_t{-1}, [&]() -> int32_t {
        tavrik_input input{};
        // No rule is involved, so the input is checked by itself and not through read_values.
        if (report(input_fault(in, input))) return -1;
        if (bad_source_mode(input)) {
            set_error(kSourceModeError, ErrorField::SourceMode);
            return -1;
        }
        // A null out_identity means the caller wants the check without the identity. Otherwise the
        // size is tested before check_plan_input runs, so a struct that can't take the answer is
        // refused first.
        if (out_identity != nullptr && out_identity->struct_size < kIdentityMinSize) {
            set_error("identity.struct_size is too small");
            return -1;
        }
        auto checked = check_plan_input(plan_input(input));
        if (!checked) {
            set_error("input check failed: ", about_input(input, std::move(checked.error())));
            return -1;
        }
        if (out_identity != nullptr) write_identity(checked.value(), *out_identity);
        return 0;
    });
}

// Hands a summary to the caller: its size, then its bytes if they fit.
int32_t deliver_summary(const CsvSegmentSummary& summary, uint8_t* out, size_t capacity,
                        size_t* out_size) {
    // The size is known only once the summary is encoded, so a call that merely asks for the size
    // does the full work, and a second call with a larger buffer repeats it.
    const std::vector<uint8_t> bytes = encode_csv_summary(summary);
    *out_size = bytes.size();
    // As in deliver, the needed size is already stored and no message is set: 300 bytes with
    // capacity 256 give *out_size 300 and -2, with nothing copied.
    if (bytes.size() > capacity) return -2;
    std::copy(bytes.begin(), bytes.end(), out);
    return 0;
}

// The checks of a summary's output, after the rule's.
const char* summary_output_error(const RecordRule& r, const uint8_t* out, size_t capacity,
                                 const size_t* out_size) noexcept {
    // Both callers have already tested the rule ahead of their own checks, so that a rule of the
    // wrong type outranks a bad segment.
    if (!r.csv()) return "segment summaries need a CSV rule";
    if (out_size == nullptr) return "out_size is null";
    if (out == nullptr && capacity != 0) return "out is null with non-zero capacity";
    return nullptr;
}

// Summarises bytes the caller already holds in memory; offset is where they begin in the whole
// data, and a nonzero ends_data says they reach its end.
int32_t summarize(const tavrik_record_rule* rule, const uint8_t* data, size_t size, uint64_t offset,
                  uint32_t ends_data, uint8_t* out, size_t capacity, size_t* out_size) noexcept {
    return guarded("tavrik_summarize_segment", int32_t{-1}, [&]() -> int32_t {
        const std::optional<RecordRule> rr = read_record_rule(rule);
        if (!rr) return -1;
        const RecordRule& r = *rr;
        // The first true condition wins, and the output checks run only when the others pass. The
        // size test subtracts because offset + size could wrap: with offset UINT64_MAX - 3 there
        // is room for 3, so size 3 passes and size 4 is refused.
        const char* e = !r.csv()                       ? "segment summaries need a CSV rule"
                        : data == nullptr && size != 0 ? "data is null with non-zero size"
                        : size > UINT64_MAX - offset
                            ? "segment passes 2^64 bytes"
                            : summary_output_error(r, out, capacity, out_size);
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        // dialect() is read only here, after the rule is known to be CSV.
        return deliver_summary(
            summarize_csv_segment(Bytes(data, size), offset, ends_data != 0, r.dialect()), out,
            capacity, out_size);
    });
}

// The same summary for a segment that is read from the input, given by its start and end and not
// by a buffer. A failure while reading is marked with the input's path, descriptor or reader.
int32_t summarize_input(const tavrik_input* in, uint64_t start, uint64_t end,
                        const tavrik_record_rule* rule, uint8_t* out, size_t capacity,
                        size_t* out_size) noexcept {
    return guarded("tavrik_summarize_input_segment", int32_t{-1}, [&]() -> int32_t {
        tavrik_input input{};
        const std::optional<RecordRule> rr = read_values(in, rule, input);
        if (!rr) return -1;
        const RecordRule& r = *rr;
        // start equal to end passes, so an empty segment is not an argument error here.
        const char* e = !r.csv()      ? "segment summaries need a CSV rule"
                        : start > end ? "start is past end"
                                      : summary_output_error(r, out, capacity, out_size);
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        // Tested after the outputs, as planning does, and before plan_input casts the number to
        // SourceMode.
        if (bad_source_mode(input)) {
            set_error(kSourceModeError, ErrorField::SourceMode);
            return -1;
        }
        auto summary = summarize_input_segment(plan_input(input), r, start, end);
        if (!summary) {
            set_error("summarising a segment failed: ",
                      about_input(input, std::move(summary.error())));
            return -1;
        }
        return deliver_summary(summary.value(), out, capacity, out_size);
    });
}

// Turns the summaries of count segments into count ranges, with no input to open: what it knows of
// the data comes from the summaries. Any failure returns -1 and leaves out_ranges unwritten.
int32_t compose(const tavrik_record_rule* rule, const uint8_t* const* summaries,
                const size_t* sizes, size_t count, ::ByteRange* out_ranges,
                size_t out_capacity) noexcept {
    return guarded("tavrik_compose_segments", int32_t{-1}, [&]() -> int32_t {
        const std::optional<RecordRule> rr = read_record_rule(rule);
        if (!rr) return -1;
        const RecordRule& r = *rr;
        // The number of ranges is known beforehand, one for each summary, so a short array is an
        // argument error here and not a -2: count 3 with capacity 2 is refused before anything is
        // decoded.
        const char* e = !r.csv()                ? "segment summaries need a CSV rule"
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
        // Decodes in the caller's order and stops at the first bad summary. The index k, counted
        // from 0, goes into the null message and to the decoder.
        for (size_t k = 0; k < count; ++k) {
            if (summaries[k] == nullptr) {
                set_error("segment summary " + std::to_string(k) + " is null", ErrorKind::Argument);
                return -1;
            }
            // Each summary is decoded against the dialect of the rule given to this call, so the
            // caller must pass the rule along with the summaries.
            auto s = decode_csv_summary(Bytes(summaries[k], sizes[k]), r.dialect(), k);
            if (!s) {
                // The empty prefix leaves the decoder's own text as the whole message.
                set_error("", s.error());
                return -1;
            }
            decoded.push_back(std::move(s.value()));
        }
        auto composed = compose_csv_summaries(decoded);
        if (!composed) {
            // An Argument error concerns what the caller passed, so its text stands alone; any
            // other kind is introduced as a planning failure.
            const bool argument = composed.error().error_kind() == ErrorKind::Argument;
            set_error(argument ? "" : "range planning failed: ", composed.error());
            return -1;
        }
        // Written only once composing has succeeded, so the caller never sees a partly filled
        // array. Range k belongs to summary k.
        for (size_t k = 0; k < count; ++k)
            out_ranges[k] = ::ByteRange{composed.value()[k].start, composed.value()[k].end};
        return 0;
    });
}

} // namespace

// The one planning path behind tavrik_plan and the single-rule functions. It checks the input,
// then the rule, then the outputs, and plans only when all have passed. The name is used for the
// guard's messages; ordinary argument messages don't contain it.
int32_t plan_by_rule(std::string_view name, const tavrik_input* in, size_t requested_partitions,
                     const tavrik_record_rule* rule, ::ByteRange* out_ranges, size_t out_capacity,
                     size_t* out_count) noexcept {
    // The failure value is the same -1 the body returns, so an exception and a refused argument
    // look alike to the caller, who tells them apart by the error kind.
    return guarded(name, int32_t{-1}, [&]() -> int32_t {
        tavrik_input input{};
        const std::optional<RecordRule> r = read_values(in, rule, input);
        if (!r) return -1;
        if (report(output_error(input, requested_partitions, out_ranges, out_capacity, out_count)))
            return -1;
        // The input is handed over along with the result because deliver needs its kind to mark a
        // failure with the right field.
        return deliver(input, plan_ranges(plan_input(input), requested_partitions, *r), out_ranges,
                       out_capacity, out_count);
    });
}

} // namespace tavrik

extern "C" {

// Returns 0 when the input can be opened for planning, else -1. For an identity, the caller must
// set struct_size before the call.
TAVRIK_API int32_t tavrik_check_input(const tavrik_input* input,
                                      tavrik_file_identity* out_identity) {
    return tavrik::check_input(input, out_identity);
}

// out_count is required, and is written only when the result is 0.
TAVRIK_API int32_t tavrik_count_records(const tavrik_input* input, const tavrik_record_rule* rule,
                                        uint64_t* out_count) {
    return tavrik::count(input, rule, out_count);
}

// Can be called with a null out and capacity 0 to learn the size of the summary from *out_size.
TAVRIK_API int32_t tavrik_summarize_segment(const tavrik_record_rule* rule, const uint8_t* data,
                                            size_t size, uint64_t offset, uint32_t ends_data,
                                            uint8_t* out, size_t capacity, size_t* out_size) {
    return tavrik::summarize(rule, data, size, offset, ends_data, out, capacity, out_size);
}

// Takes start and end as offsets in the input, where tavrik_summarize_segment takes a buffer with
// its offset; the summary is handed over under the same size and -2 rules.
TAVRIK_API int32_t tavrik_summarize_input_segment(const tavrik_input* input, uint64_t start,
                                                  uint64_t end, const tavrik_record_rule* rule,
                                                  uint8_t* out, size_t capacity, size_t* out_size) {
    return tavrik::summarize_input(input, start, end, rule, out, capacity, out_size);
}

// summaries and sizes are parallel arrays of count entries, and out_ranges needs room for at least
// count.
TAVRIK_API int32_t tavrik_compose_segments(const tavrik_record_rule* rule,
                                           const uint8_t* const* summaries, const size_t* sizes,
                                           size_t count, ByteRange* out_ranges,
                                           size_t out_capacity) {
    return tavrik::compose(rule, summaries, sizes, count, out_ranges, out_capacity);
}

// Takes the input and rule as the caller built them, so their struct sizes and kinds are checked
// inside and not fixed by a wrapper.
TAVRIK_API int32_t tavrik_plan(const tavrik_input* input, size_t requested_partitions,
                               const tavrik_record_rule* rule, ByteRange* out_ranges,
                               size_t out_capacity, size_t* out_count) {
    return tavrik::plan_by_rule("tavrik_plan", input, requested_partitions, rule, out_ranges,
                                out_capacity, out_count);
}

// Builds both values on the stack and passes their addresses; plan_by_rule copies the input and
// reads the rule before it returns. The path and delimiter bytes stay the caller's and must last
// for the call.
TAVRIK_API int32_t tavrik_plan_partition_ranges(const char* path, size_t requested_partitions,
                                                const uint8_t* delimiter, size_t delimiter_len,
                                                uint32_t source_mode, size_t window_bytes,
                                                ByteRange* out_ranges, size_t out_capacity,
                                                size_t* out_count) {
    const tavrik_input in = tavrik_path_input(path, source_mode, window_bytes);
    const tavrik_record_rule rule = tavrik_delimiter_rule(delimiter, delimiter_len);
    return tavrik::plan_by_rule("tavrik_plan_partition_ranges", &in, requested_partitions, &rule,
                                out_ranges, out_capacity, out_count);
}

} // extern "C"
