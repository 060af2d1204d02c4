/*
 * Makes the two kinds of rule and turns a refused argument into a message with the ErrorField to
 * blame. The Bytes overload passes its pointer and size on, so the delimiter checks stand in one
 * place, while a dialect is judged by csv_dialect_fault(). Each factory checks before it builds,
 * so a refused call yields no rule.
 */
#include "source/record_rule.h"

namespace tavrik {
namespace {

constexpr uint64_t kMaxDelimiterLen = 9223372036854775807ULL;

ErrorField field_of(CsvDialectFault::Byte b) noexcept {
    switch (b) {
    case CsvDialectFault::Byte::Quote:
        return ErrorField::Quote;
    case CsvDialectFault::Byte::Separator:
        return ErrorField::Separator;
    case CsvDialectFault::Byte::Escape:
        return ErrorField::Escape;
    }
    // Reached only by a value without a case above; the blame then falls on the rule as a whole.
    return ErrorField::Rule;
}

} // namespace

Result<RecordRule, RuleFault> RecordRule::delimited(const uint8_t* delimiter, size_t len,
                                                    uint32_t threads) {
    // Tested before the pointer, so a null delimiter of length 0 is reported under DelimiterLen.
    if (len == 0)
        return unexpected(RuleFault{"delimiter_len must be > 0", ErrorField::DelimiterLen});
    if (delimiter == nullptr)
        return unexpected(RuleFault{"delimiter is null", ErrorField::Delimiter});
    if (len > kMaxDelimiterLen)
        return unexpected(
            RuleFault{"delimiter_len exceeds supported range", ErrorField::DelimiterLen});
    RecordRule r;
    r.delimiter_ = Bytes(delimiter, len);
    r.threads_ = threads;
    return r;
}

Result<RecordRule, RuleFault> RecordRule::delimited(Bytes delimiter, uint32_t threads) {
    return delimited(delimiter.data(), delimiter.size(), threads);
}

Result<RecordRule, RuleFault> RecordRule::csv_records(CsvDialect dialect, uint32_t threads) {
    if (const CsvDialectFault fault = csv_dialect_fault(dialect))
        return unexpected(RuleFault{fault.message, field_of(fault.byte)});
    RecordRule r;
    r.csv_ = true;
    r.dialect_ = dialect;
    r.threads_ = threads;
    return r;
}

} // namespace tavrik
