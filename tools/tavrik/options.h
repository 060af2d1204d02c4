// Turning option text into checked values; every failure is a usage error (exit status 2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavrik.h"

namespace tavrik::cli {

struct DelimiterOptions {
    // Absent when the option was not given; an empty value given on purpose is an error.
    std::optional<std::string> delimiter;   // --delimiter: one byte, escapes allowed
    std::optional<std::string> pattern;     // --pattern: one or more bytes, escapes allowed
    std::optional<std::string> pattern_hex; // --pattern-hex: hex digit pairs
    std::optional<std::string> quote;       // --quote: one byte; records are CSV records
    std::optional<std::string> separator;   // --separator: one byte, only with --quote
    std::optional<std::string> escape;      // --escape: one byte, only with --quote
    bool no_doublequote = false;            // --no-doublequote, only with --quote
    uint32_t threads = 0;                   // --threads: 0 for the available cores
};

// How records end, in the form the library takes: built once from the options and handed as it
// is to every call that cuts, so that the library alone reads and checks it.
class RecordRule {
  public:
    RecordRule() : RecordRule(std::string("\n")) {} // a newline
    explicit RecordRule(std::string delimiter)
        : delimiter_(std::move(delimiter)),
          rule_(tavrik_delimiter_rule(bytes(delimiter_), delimiter_.size())) {}
    RecordRule(uint8_t quote, uint8_t separator) : rule_(tavrik_csv_rule(quote, separator)) {}
    RecordRule(const RecordRule& o) : delimiter_(o.delimiter_), rule_(o.rule_) { repoint(); }
    RecordRule& operator=(const RecordRule& o) {
        delimiter_ = o.delimiter_;
        rule_ = o.rule_;
        repoint();
        return *this;
    }

    // The csv module's escapechar and doublequote=False.
    void set_escape(uint8_t escape) {
        rule_.escape = escape;
        rule_.csv_flags |= TAVRIK_CSV_ESCAPE;
    }
    void set_no_doublequote() { rule_.csv_flags |= TAVRIK_CSV_NO_DOUBLEQUOTE; }
    void set_threads(uint32_t threads) { rule_.threads = threads; }

    const tavrik_record_rule* get() const { return &rule_; }
    bool csv() const { return rule_.kind == TAVRIK_RULE_CSV; }
    uint8_t quote() const { return rule_.quote; }
    uint8_t separator() const { return rule_.separator; }
    bool has_escape() const { return (rule_.csv_flags & TAVRIK_CSV_ESCAPE) != 0; }
    uint8_t escape() const { return rule_.escape; }
    bool doublequote() const { return (rule_.csv_flags & TAVRIK_CSV_NO_DOUBLEQUOTE) == 0; }
    const std::string& delimiter() const { return delimiter_; } // empty for CSV

  private:
    static const uint8_t* bytes(const std::string& s) {
        return reinterpret_cast<const uint8_t*>(s.data());
    }
    void repoint() {
        if (!csv()) rule_.delimiter = bytes(delimiter_);
    }

    std::string delimiter_;
    tavrik_record_rule rule_;
};

// The rule chosen by at most one of --delimiter, --pattern, --pattern-hex and --quote; a newline
// when none is given. A rule the library refuses (an empty delimiter, a newline for a quote) is a
// usage error that names the option at fault ("--pattern: must not be empty").
RecordRule resolve_records(const DelimiterOptions& options);

// The delimiter bytes chosen by at most one of the three delimiter options; a newline when none
// is given.
std::string resolve_delimiter(const DelimiterOptions& options);

// A size such as "64K" or "1GiB" given to option; must be at least 1 unless allow_zero.
uint64_t size_value(const std::string& text, const std::string& option, bool allow_zero = false);

// A decimal count given to option; must be at least 1 unless allow_zero.
uint64_t count_value(const std::string& text, const std::string& option, bool allow_zero = false);

// --threads: a count from 0 (the available cores) to most_threads.
inline constexpr uint32_t most_threads = 4096;
uint32_t threads_value(const std::string& text);

} // namespace tavrik::cli
