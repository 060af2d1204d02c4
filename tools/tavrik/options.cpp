#include "tavrik/options.h"

#include "tavrik/cli_parse.h"
#include "tavrik/errors.h"

namespace tavrik::cli {

std::string resolve_delimiter(const DelimiterOptions& o) {
    const int given = o.delimiter.has_value() + o.pattern.has_value() + o.pattern_hex.has_value();
    if (given > 1) usage_error("--delimiter, --pattern and --pattern-hex exclude each other");
    if (given == 0) return "\n";
    std::optional<std::string> bytes;
    if (o.pattern_hex) {
        bytes = parse_hex(*o.pattern_hex);
        if (!bytes)
            usage_error("--pattern-hex: '" + *o.pattern_hex + "' is not pairs of hex digits");
        if (bytes->empty()) usage_error("--pattern-hex: the delimiter must not be empty");
        return *bytes;
    }
    const bool single = o.delimiter.has_value();
    const std::string& raw = single ? *o.delimiter : *o.pattern;
    bytes = unescape(raw);
    if (!bytes)
        usage_error(std::string(single ? "--delimiter" : "--pattern") + ": bad escape in '" + raw +
                    "' (use \\n \\r \\t \\0 \\\\ or \\xHH)");
    if (bytes->empty())
        usage_error(std::string(single ? "--delimiter" : "--pattern") +
                    ": the delimiter must not be empty");
    if (single && bytes->size() != 1)
        usage_error("--delimiter takes exactly one byte; use --pattern for '" + raw + "'");
    return *bytes;
}

uint64_t size_value(const std::string& text, const std::string& option, bool allow_zero) {
    auto v = parse_size(text);
    if (!v) usage_error(option + ": bad size '" + text + "' (use e.g. 4096, 64K, 1MiB, 2G)");
    if (*v == 0 && !allow_zero) usage_error(option + " must be at least 1 byte");
    return *v;
}

uint64_t count_value(const std::string& text, const std::string& option) {
    auto v = parse_count(text);
    if (!v) usage_error(option + ": '" + text + "' is not a whole number");
    if (*v == 0) usage_error(option + " must be at least 1");
    return *v;
}

} // namespace tavrik::cli
