// Writing a list of ranges as a table for people, TSV for other tools, or one JSON object.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tavrik/ranges.h"

namespace tavrik::cli {

enum class Format { table, tsv, json };

// The format named on the command line, or the default: a table when out is a terminal, TSV
// otherwise.
Format choose_format(const std::string& name, std::FILE* out);

struct Report {
    std::string file;
    std::string command;
    // Options as name and JSON value text (see json_string for strings).
    std::vector<std::pair<std::string, std::string>> options;
    const RangeList* ranges = nullptr;
};

// A JSON string literal for arbitrary bytes: valid UTF-8 passes through, other bytes and control
// characters become \u00XX escapes (so bytes that are not UTF-8 are not told apart from the
// characters U+0080 to U+00FF: see hex_digits).
std::string json_string(const std::string& bytes);

bool valid_utf8(const std::string& bytes);

// "0d0a" for "\r\n": the lossless form of bytes that are not valid UTF-8.
std::string hex_digits(const std::string& bytes);

// JSON output carries "format": json_format_version; it changes only when a field changes meaning.
inline constexpr int json_format_version = 1;

// What `count` found: the records of a file of `size` bytes.
struct CountReport {
    std::string file;
    std::vector<std::pair<std::string, std::string>> options; // as in Report
    uint64_t size = 0;
    uint64_t records = 0;
};

// The table is a sentence for people, TSV the number alone (for $(...)), JSON an object laid out
// as a range report's with "count" the number of records and no ranges.
void write_count(std::FILE* out, Format format, const CountReport& report);

// The counts of several files, as wc -l writes them: "N FILE" for each, numbers right-aligned
// to `width`, then "N total". JSON is one object with "files" (file, size and count of each)
// and "count" the total.
void write_counts(std::FILE* out, Format format, const std::vector<CountReport>& reports,
                  int width);

// on_row, when set, is called every 4096 rows with the number of bytes written out so far.
void write_report(std::FILE* out, Format format, const Report& report,
                  void (*on_row)(uint64_t done, void* context) = nullptr, void* context = nullptr);

} // namespace tavrik::cli
