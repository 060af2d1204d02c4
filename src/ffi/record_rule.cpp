/*
 * Checks a caller's rule struct and converts it to the internal RecordRule. read_record_rule hands
 * a zeroed local copy to rule_error, which fills it through read_versioned and then tests that
 * copy, not the caller's memory. The result is written only after every check has passed, so a
 * refused rule leaves it unchanged.
 */
#include "ffi/record_rule.h"

#include "ffi/last_error.h"
#include "ffi/versioned_struct.h"

namespace tavrik {
namespace {

// 2^63 - 1, the largest signed 64-bit value.
constexpr uint64_t kMaxDelimiterLen = 9223372036854775807ULL;

// The dialect flags this library reads; any other bit is a newer caller's.
constexpr uint8_t kKnownCsvFlags = TAVRIK_CSV_ESCAPE | TAVRIK_CSV_NO_DOUBLEQUOTE;

CsvDialect dialect_of(const tavrik_record_rule& r) noexcept {
    // The two flags have opposite senses: csv_flags of 0 means no escape byte, but doubled quotes
    // enabled.
    return CsvDialect{r.quote, r.separator, r.escape, (r.csv_flags & TAVRIK_CSV_ESCAPE) != 0,
                      (r.csv_flags & TAVRIK_CSV_NO_DOUBLEQUOTE) == 0};
}

const char* rule_error(const tavrik_record_rule* in, tavrik_record_rule& r) noexcept {
    if (in == nullptr) return "rule is null";
    // Has to come first, since the later checks read r, which is filled only here.
    if (const char* e = read_versioned(in, &r, "rule.struct_size is too small",
                                       "rule has fields this library does not know (built for "
                                       "a newer tavrik)"))
        return e;
    if (r.reserved != 0 || (r.csv_flags & ~kKnownCsvFlags) != 0)
        return "rule has fields this library does not know (built for a newer tavrik)";
    if (r.kind == TAVRIK_RULE_DELIMITER) return delimiter_error(r.delimiter, r.delimiter_len);
    if (r.kind == TAVRIK_RULE_CSV) return csv_dialect_error(dialect_of(r));
    return "rule.kind must be 0 (delimiter) or 1 (csv)";
}

} // namespace

const char* delimiter_error(const uint8_t* delimiter, size_t delimiter_len) noexcept {
    // Length is tested before the pointer, so a null delimiter of length 0 reports the length
    // message.
    if (delimiter_len == 0) return "delimiter_len must be > 0";
    if (delimiter == nullptr) return "delimiter is null";
    if (delimiter_len > kMaxDelimiterLen) return "delimiter_len exceeds supported range";
    return nullptr;
}

bool read_record_rule(const tavrik_record_rule* in, RecordRule& out) {
    tavrik_record_rule r{};
    if (const char* e = rule_error(in, r)) {
        set_error(e);
        return false;
    }
    // Only the member matching the kind is set, so users of out must test csv before reading
    // dialect or delimiter.
    out.csv = r.kind == TAVRIK_RULE_CSV;
    out.threads = r.threads;
    if (out.csv)
        out.dialect = dialect_of(r);
    else
        out.delimiter = Bytes(r.delimiter, r.delimiter_len);
    return true;
}

} // namespace tavrik
