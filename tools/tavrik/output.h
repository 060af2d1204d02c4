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
// characters become \u00XX escapes.
std::string json_string(const std::string& bytes);

// on_row, when set, is called every 4096 rows with the number of bytes written out so far.
void write_report(std::FILE* out, Format format, const Report& report,
                  void (*on_row)(uint64_t done, void* context) = nullptr, void* context = nullptr);

} // namespace tavrik::cli
