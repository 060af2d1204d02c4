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
};

// The delimiter bytes chosen by at most one of the three options; a newline when none is given.
std::string resolve_delimiter(const DelimiterOptions& options);

// A size such as "64K" or "1GiB" given to option; must be at least 1 unless allow_zero.
uint64_t size_value(const std::string& text, const std::string& option, bool allow_zero = false);

// A decimal count given to option; must be at least 1.
uint64_t count_value(const std::string& text, const std::string& option);

} // namespace tavrik::cli
