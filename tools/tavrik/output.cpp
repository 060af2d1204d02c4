/*
 * Renders a run's result, either a list of byte ranges or record counts, as a table, TSV or JSON.
 * The three write functions at the end choose a layout, print it with stdio and then call
 * finish(), where a failed write comes to light. File names that go into JSON pass through
 * json_string(), which shares utf8_sequence() with valid_utf8() to tell characters from stray
 * bytes. Ranges are half-open, so a length is end minus start.
 */
#include "tavrik/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "tavrik/errors.h"
#include "tavrik/human_numbers.h"

namespace tavrik::cli {

namespace {

constexpr int bar_cells = 20;

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
size_t utf8_sequence(const std::string& s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b0 < 0x80) return 1;
    // The high bits of the first byte give the length and its low bits start the code point; the
    // loop below adds six bits per following byte. C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    if ((b0 & 0xe0) == 0xc0)
        len = 2, cp = b0 & 0x1f;
    else if ((b0 & 0xf0) == 0xe0)
        len = 3, cp = b0 & 0x0f;
    else if ((b0 & 0xf8) == 0xf0)
        len = 4, cp = b0 & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the string is rejected here, before the loop reads its
    // missing bytes.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // Indexed by length, the least code point that needs that many bytes. It rejects overlong
    // forms such as C0 80, which decodes to 0, below 0x80. The surrogate test rejects ED A0 80,
    // which decodes to 0xD800.
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

// The first variable that is set and not empty decides alone, in the order the locale system uses,
// so LC_ALL=C gives false even when LANG is en_US.UTF-8.
bool terminal_speaks_utf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') continue;
        std::string s(v);
        // Lower-casing lets the two spellings searched for below also match UTF-8 and UTF8.
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
    }
    return false;
}

// A bar of bar_cells cells, filled in eighths when the terminal can draw block characters.
std::string bar(uint64_t length, uint64_t largest, bool utf8) {
    // The length is scaled to at most 160 eighths and rounded to the nearest, provided it does not
    // exceed largest. For length 1 and largest 3 that is 53: six full cells and a five-eighths
    // block, or seven # signs in the plain form. The zero test avoids dividing by zero when every
    // range is empty.
    const uint64_t eighths =
        largest == 0
            ? 0
            : static_cast<uint64_t>(
                  static_cast<double>(length) / static_cast<double>(largest) * bar_cells * 8 + 0.5);
    std::string out;
    if (!utf8) {
        out.assign(static_cast<size_t>((eighths + 4) / 8), '#');
        return out;
    }
    static const char* const partial[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    for (uint64_t i = 0; i < eighths / 8; ++i)
        out += "█";
    // With no eighths left over this appends the empty entry, so a full bar stays at exactly
    // bar_cells cells.
    out += partial[eighths % 8];
    return out;
}

// Ends the output, failing the tool when it could not be written.
void finish(std::FILE* out) {
    // The writers ignore what fprintf returns. The stream's error flag stays set after a failure,
    // so this one test also covers rows that were flushed long before the end.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        // A reader that has seen enough (| head) is not an error worth a message.
        if (errno == EPIPE) throw CliError("", exit_failure);
        work_error(std::string("writing output: ") + std::strerror(errno));
    }
}

// The fields every JSON report begins with, up to and including "options".
void write_json_head(std::FILE* out, const std::string& file, uint64_t size,
                     const std::string& command,
                     const std::vector<std::pair<std::string, std::string>>& options) {
    // The object is left open after the options and a trailing comma, so the caller must add at
    // least one more member and the closing brace.
    std::fprintf(out, "{\n  \"format\": %d,\n  \"file\": %s,\n", json_format_version,
                 json_string(file).c_str());
    // json_string() writes the byte FF and the character U+00FF differently but to the same
    // meaning, so a name that is not valid UTF-8 also gets its exact bytes here.
    if (!valid_utf8(file)) std::fprintf(out, "  \"file_hex\": \"%s\",\n", hex_digits(file).c_str());
    std::fprintf(out, "  \"size\": %llu,\n  \"command\": %s,\n  \"options\": {",
                 static_cast<unsigned long long>(size), json_string(command).c_str());
    // Names are quoted here, but values go out as they are: they must already be JSON text, or the
    // whole document becomes invalid.
    for (size_t i = 0; i < options.size(); ++i)
        std::fprintf(out, "%s%s: %s", i == 0 ? "" : ", ", json_string(options[i].first).c_str(),
                     options[i].second.c_str());
    std::fputs("},\n", out);
}

void write_tsv(std::FILE* out, const Report& r, void (*on_row)(uint64_t, void*), void* ctx) {
    std::fputs("index\tstart\tend\tlength\n", out);
    const auto& ranges = r.ranges->ranges;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& b = ranges[i];
        std::fprintf(out, "%zu\t%llu\t%llu\t%llu\n", i, static_cast<unsigned long long>(b.start),
                     static_cast<unsigned long long>(b.end),
                     static_cast<unsigned long long>(b.end - b.start));
        // Called after rows 4096, 8192 and so on, with the end offset of the row just written.
        // 10000 rows make two calls, and the last 1808 rows bring none, so a caller cannot take
        // the last call as the end.
        if (on_row != nullptr && i % 4096 == 4095) on_row(b.end, ctx);
    }
}

void write_json(std::FILE* out, const Report& r, void (*on_row)(uint64_t, void*), void* ctx) {
    const auto& ranges = r.ranges->ranges;
    write_json_head(out, r.file, r.ranges->file_size(), r.command, r.options);
    std::fprintf(out, "  \"count\": %zu,\n  \"ranges\": [", ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& b = ranges[i];
        std::fprintf(out,
                     "%s\n    {\"index\": %zu, \"start\": %llu, \"end\": %llu, \"length\": %llu}",
                     i == 0 ? "" : ",", i, static_cast<unsigned long long>(b.start),
                     static_cast<unsigned long long>(b.end),
                     static_cast<unsigned long long>(b.end - b.start));
        if (on_row != nullptr && i % 4096 == 4095) on_row(b.end, ctx);
    }
    // An empty list closes on the same line, as "ranges": [], while a filled one closes on a line
    // of its own below the last row.
    std::fputs(ranges.empty() ? "]\n}\n" : "\n  ]\n}\n", out);
}

void write_table(std::FILE* out, const Report& r) {
    const auto& ranges = r.ranges->ranges;
    const uint64_t size = r.ranges->file_size();
    // Returning here keeps the code below from computing size() - 1 on an empty list, which would
    // wrap around, and from dividing by zero for the mean.
    if (ranges.empty()) {
        std::fprintf(out, "%s: empty file, no ranges\n", r.file.c_str());
        return;
    }
    uint64_t smallest = UINT64_MAX, largest = 0;
    for (const ByteRange& b : ranges) {
        smallest = std::min(smallest, b.end - b.start);
        largest = std::max(largest, b.end - b.start);
    }
    // Columns are as wide as the largest value expected in them, but never narrower than their
    // headings: 5 for "index", 6 for "length". With 100001 ranges the last index is 100000, so the
    // index column becomes 6 wide.
    const int wi = std::max<int>(5, static_cast<int>(std::to_string(ranges.size() - 1).size()));
    const int wn = std::max<int>(6, static_cast<int>(group_thousands(size).size()));
    const bool utf8 = terminal_speaks_utf8();
    std::fprintf(out, "%*s  %*s  %*s  %*s  %6s\n", wi, "index", wn, "start", wn, "end", wn,
                 "length", "share");
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& b = ranges[i];
        const uint64_t len = b.end - b.start;
        std::fprintf(out, "%*zu  %*s  %*s  %*s  %5.1f%%  %s\n", wi, i, wn,
                     group_thousands(b.start).c_str(), wn, group_thousands(b.end).c_str(), wn,
                     group_thousands(len).c_str(),
                     100.0 * static_cast<double>(len) / static_cast<double>(size),
                     bar(len, largest, utf8).c_str());
    }
    // The mean divides the file size, not the sum of the lengths, by the number of ranges, and
    // rounds down: 10 bytes in 3 ranges give 3.
    std::fprintf(out, "%zu range%s over %s bytes (%s): smallest %s, largest %s, mean %s\n",
                 ranges.size(), ranges.size() == 1 ? "" : "s", group_thousands(size).c_str(),
                 human_size(size).c_str(), group_thousands(smallest).c_str(),
                 group_thousands(largest).c_str(), group_thousands(size / ranges.size()).c_str());
}

} // namespace

Format choose_format(const std::string& name, std::FILE* out) {
    if (name == "table") return Format::table;
    if (name == "tsv") return Format::tsv;
    if (name == "json") return Format::json;
    // Reached for every name other than the three above, the empty one included; nothing is
    // reported about an unknown name here.
    return isatty(fileno(out)) ? Format::table : Format::tsv;
}

std::string json_string(const std::string& bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t seq = utf8_sequence(bytes, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f || seq == 0) {
            // Six characters and the terminating null need 7 bytes, since c is at most 0xff.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            // A valid sequence is copied whole and skipped whole; testing its later bytes one by
            // one would escape them as stray.
            out.append(bytes, i, seq);
            i += seq;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

bool valid_utf8(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t seq = utf8_sequence(bytes, i);
        if (seq == 0) return false;
        i += seq;
    }
    return true;
}

std::string hex_digits(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast matters where char is signed: a byte such as FF would otherwise shift to a
        // negative index.
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// report.ranges must point to a list, because each of the layouts dereferences it. The table
// layout makes no progress calls.
void write_report(std::FILE* out, Format format, const Report& report,
                  void (*on_row)(uint64_t, void*), void* context) {
    switch (format) {
    case Format::table:
        write_table(out, report);
        break;
    case Format::tsv:
        write_tsv(out, report, on_row, context);
        break;
    case Format::json:
        write_json(out, report, on_row, context);
        break;
    }
    finish(out);
}

void write_count(std::FILE* out, Format format, const CountReport& r) {
    const auto n = static_cast<unsigned long long>(r.records);
    switch (format) {
    case Format::table:
        std::fprintf(out, "%s record%s in %s (%s)\n", group_thousands(r.records).c_str(),
                     r.records == 1 ? "" : "s", r.file.c_str(), human_size(r.size).c_str());
        break;
    case Format::tsv:
        std::fprintf(out, "%llu\n", n);
        break;
    case Format::json:
        write_json_head(out, r.file, r.size, "count", r.options);
        std::fprintf(out, "  \"count\": %llu\n}\n", n);
        break;
    }
    finish(out);
}

} // namespace tavrik::cli

namespace tavrik::cli {

void write_counts(std::FILE* out, Format format, const std::vector<CountReport>& reports,
                  int width) {
    uint64_t total = 0;
    for (const CountReport& r : reports)
        total += r.records;
    if (format == Format::json) {
        std::fprintf(out, "{\n  \"format\": %d,\n  \"command\": \"count\",\n  \"options\": {",
                     json_format_version);
        // The options are printed once, from the first report, so the reports must share the same
        // options and there must be at least one.
        const auto& options = reports.front().options;
        for (size_t i = 0; i < options.size(); ++i)
            std::fprintf(out, "%s%s: %s", i == 0 ? "" : ", ", json_string(options[i].first).c_str(),
                         options[i].second.c_str());
        std::fputs("},\n  \"files\": [", out);
        for (size_t i = 0; i < reports.size(); ++i)
            std::fprintf(out, "%s\n    {\"file\": %s, \"size\": %llu, \"count\": %llu}",
                         i == 0 ? "" : ",", json_string(reports[i].file).c_str(),
                         static_cast<unsigned long long>(reports[i].size),
                         static_cast<unsigned long long>(reports[i].records));
        std::fprintf(out, "\n  ],\n  \"count\": %llu\n}\n", static_cast<unsigned long long>(total));
    } else {
        // Table and TSV share this layout. width is only a minimum: a longer number pushes its row
        // out of line but is not cut.
        for (const CountReport& r : reports)
            std::fprintf(out, "%*llu %s\n", width, static_cast<unsigned long long>(r.records),
                         r.file.c_str());
        std::fprintf(out, "%*llu total\n", width, static_cast<unsigned long long>(total));
    }
    finish(out);
}

} // namespace tavrik::cli
