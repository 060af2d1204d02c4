/*
 * Turns a caller's versioned rule struct into a RecordRule or leaves an error message.
 * read_record_rule has value_error copy the struct into a zeroed local and check its size, unknown
 * bits and kind, then lets the RecordRule factories judge the fields that belong to that kind.
 * After the copy, the caller's struct itself is not read again. tavrik_check_rule takes the same
 * path and keeps only whether it succeeded.
 */
#include "ffi/record_rule.h"

#include <cstddef>

#include "ffi/guard.h"
#include "ffi/last_error.h"
#include "ffi/versioned_struct.h"

namespace tavrik {
namespace {

// The dialect flags this library reads; any other bit is a newer caller's.
constexpr uint8_t kKnownCsvFlags = TAVRIK_CSV_ESCAPE | TAVRIK_CSV_NO_DOUBLEQUOTE;

// Shared by three refusals: non-zero bytes past the known layout, a non-zero reserved field and an
// unknown flag bit.
constexpr const char* kNewerRule =
    "rule has fields this library does not know (built for a newer tavrik)";

// The two flags have opposite senses: csv_flags of 0 gives false for the escape and true for the
// last value.
CsvDialect dialect_of(const tavrik_record_rule& r) noexcept {
    return CsvDialect{r.quote, r.separator, r.escape, (r.csv_flags & TAVRIK_CSV_ESCAPE) != 0,
                      (r.csv_flags & TAVRIK_CSV_NO_DOUBLEQUOTE) == 0};
}

// The checks of the value itself, before those of its fields: the first failure's message.
const char* value_error(const tavrik_record_rule* in, tavrik_record_rule& r) noexcept {
    if (in == nullptr) return "rule is null";
    // Must precede the checks below, since r is filled only when this succeeds.
    if (const char* e = read_versioned(in, &r, "rule.struct_size is too small", kNewerRule))
        return e;
    if (r.reserved != 0 || (r.csv_flags & ~kKnownCsvFlags) != 0) return kNewerRule;
    // read_record_rule treats every kind but csv as a delimiter, so other values must be stopped
    // here.
    if (r.kind != TAVRIK_RULE_DELIMITER && r.kind != TAVRIK_RULE_CSV)
        return "rule.kind must be 0 (delimiter) or 1 (csv)";
    return nullptr;
}

} // namespace

std::optional<RecordRule> read_record_rule(const tavrik_record_rule* in) {
    tavrik_record_rule r{};
    if (const char* e = value_error(in, r)) {
        // These failures are pinned on the rule as a whole; those of the factories below bring
        // their own field.
        set_error(e, ErrorField::Rule);
        return std::nullopt;
    }
    auto rule = r.kind == TAVRIK_RULE_CSV
                    ? RecordRule::csv_records(dialect_of(r), r.threads)
                    : RecordRule::delimited(r.delimiter, r.delimiter_len, r.threads);
    if (!rule) {
        set_error(rule.error().message, rule.error().field);
        return std::nullopt;
    }
    return std::move(rule).value();
}

} // namespace tavrik

extern "C" TAVRIK_API int32_t tavrik_check_rule(const tavrik_record_rule* rule) {
    return tavrik::guarded("tavrik_check_rule", int32_t{-1},
                           [&]() -> int32_t { return tavrik::read_record_rule(rule) ? 0 : -1; });
}

// Python mirrors these layouts by hand (ctypes); a change here must change it too.
static_assert(
    sizeof(void*) != 8 ||
    (sizeof(tavrik_record_rule) == 40 && offsetof(tavrik_record_rule, kind) == 8 &&
     offsetof(tavrik_record_rule, quote) == 12 && offsetof(tavrik_record_rule, separator) == 13 &&
     offsetof(tavrik_record_rule, escape) == 14 && offsetof(tavrik_record_rule, csv_flags) == 15 &&
     offsetof(tavrik_record_rule, delimiter) == 16 &&
     offsetof(tavrik_record_rule, delimiter_len) == 24 &&
     offsetof(tavrik_record_rule, threads) == 32 && offsetof(tavrik_record_rule, reserved) == 36));
static_assert(sizeof(void*) != 8 ||
              (sizeof(tavrik_input) == 64 && offsetof(tavrik_input, kind) == 8 &&
               offsetof(tavrik_input, source_mode) == 12 &&
               offsetof(tavrik_input, window_bytes) == 16 && offsetof(tavrik_input, path) == 24 &&
               offsetof(tavrik_input, fd) == 32 && offsetof(tavrik_input, read) == 40 &&
               offsetof(tavrik_input, context) == 48 && offsetof(tavrik_input, size) == 56));
