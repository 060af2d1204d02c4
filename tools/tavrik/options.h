// Turning option text into checked values; every failure is a usage error (exit status 2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrik::cli {

struct DelimiterOptions {
    // Absent when the option was not given; an empty value given on purpose is an error.
    std::optional<std::string> delimiter;   // --delimiter: one byte, escapes allowed
    std::optional<std::string> pattern;     // --pattern: one or more bytes, escapes allowed
    std::optional<std::string> pattern_hex; // --pattern-hex: hex digit pairs
    std::optional<std::string> quote;       // --quote: one byte; records are CSV records
    std::optional<std::string> separator;   // --separator: one byte, only with --quote
};

// Where records end: after each occurrence of a delimiter (one byte or a pattern), or, for CSV,
// at a newline outside a quoted field.
struct RecordRule {
    std::string delimiter = "\n"; // unused for CSV
    bool csv = false;
    uint8_t quote = '"';
    uint8_t separator = ',';
};

// The rule chosen by at most one of --delimiter, --pattern, --pattern-hex and --quote; a newline
// when none is given.
RecordRule resolve_records(const DelimiterOptions& options);

// The delimiter bytes chosen by at most one of the three delimiter options; a newline when none
// is given.
std::string resolve_delimiter(const DelimiterOptions& options);

// A size such as "64K" or "1GiB" given to option; must be at least 1 unless allow_zero.
uint64_t size_value(const std::string& text, const std::string& option, bool allow_zero = false);

// A decimal count given to option; must be at least 1 unless allow_zero.
uint64_t count_value(const std::string& text, const std::string& option, bool allow_zero = false);

} // namespace tavrik::cli
