/*
 * Turns raw option text into checked numbers, delimiter bytes and a record rule. resolve_records
 * first rejects options that do not go together, then decodes the bytes, builds the rule and has
 * the library check it. When the library refuses, refuse_rule translates the field it names into a
 * message about the option the user typed. The helpers do not return errors: usage_error and
 * work_error leave by exception, so a returned value has passed its checks.
 */
#include "tavrik/options.h"

#include "tavrik/cli_parse.h"
#include "tavrik/errors.h"

namespace tavrik::cli {

namespace {

// One byte given with escapes, such as ';', '\t' or '\x27'.
uint8_t byte_value(const std::string& text, const std::string& option) {
    // Decoding comes before the length check, so the two typed characters \t count as one byte.
    const std::optional<std::string> bytes = unescape(text);
    if (!bytes)
        usage_error(option + ": bad escape in '" + text + "' (use \\n \\r \\t \\0 \\\\ or \\xHH)");
    if (bytes->size() != 1) usage_error(option + " takes exactly one byte, not '" + text + "'");
    return static_cast<uint8_t>((*bytes)[0]);
}

} // namespace

// An empty value is let through on purpose in all three forms; the library's check in
// resolve_records then refuses it, and refuse_rule words the message.
std::string resolve_delimiter(const DelimiterOptions& o) {
    const int given = o.delimiter.has_value() + o.pattern.has_value() + o.pattern_hex.has_value();
    if (given > 1) usage_error("--delimiter, --pattern and --pattern-hex exclude each other");
    if (given == 0) return "\n";
    std::optional<std::string> bytes;
    if (o.pattern_hex) {
        bytes = parse_hex(*o.pattern_hex);
        if (!bytes)
            usage_error("--pattern-hex: '" + *o.pattern_hex + "' is not pairs of hex digits");
        return *bytes;
    }
    const bool single = o.delimiter.has_value();
    const std::string& raw = single ? *o.delimiter : *o.pattern;
    bytes = unescape(raw);
    if (!bytes)
        usage_error(std::string(single ? "--delimiter" : "--pattern") + ": bad escape in '" + raw +
                    "' (use \\n \\r \\t \\0 \\\\ or \\xHH)");
    // Tests for more than one byte, not for exactly one, so that an empty --delimiter gets the
    // "must not be empty" message instead of this one.
    if (single && bytes->size() > 1)
        usage_error("--delimiter takes exactly one byte; use --pattern for '" + raw + "'");
    return *bytes;
}

namespace {

bool newline(uint8_t b) {
    return b == '\n' || b == '\r';
}

// The library's refusal of a rule, said in the options' terms: the option to blame is chosen by
// the part of the rule the library names (its field), the words by the option's own values.
[[noreturn]] void refuse_rule(const DelimiterOptions& o, const RecordRule& rule) {
    // A failure of another kind is not the user's choice of options, so it ends as a work error,
    // not a usage error.
    if (tavrik_last_error_kind() != TAVRIK_ERROR_ARGUMENT) {
        const char* why = tavrik_last_error();
        work_error(std::string("cannot check the record options: ") +
                   (why != nullptr ? why : "unknown failure"));
    }
    const std::string pattern = o.pattern       ? "--pattern"
                                : o.pattern_hex ? "--pattern-hex"
                                                : "--delimiter";
    const std::string separator = o.separator ? "--separator" : "the separator (',' by default)";
    // No case needs a break, since each ends in usage_error, which does not return.
    switch (tavrik_last_error_field()) {
    case TAVRIK_FIELD_DELIMITER_LEN:
    case TAVRIK_FIELD_DELIMITER:
        if (rule.delimiter().empty()) usage_error(pattern + ": must not be empty");
        usage_error(pattern + ": too long");
    case TAVRIK_FIELD_QUOTE:
        usage_error("--quote: must not be a newline");
    case TAVRIK_FIELD_SEPARATOR:
        // Both characters may be at odds although only one was typed. With --quote ',' and no
        // --separator, the clash is with the default comma, so the message blames --quote.
        if (newline(rule.separator())) usage_error("--separator: must not be a newline");
        if (o.separator) usage_error("--separator: must differ from --quote");
        usage_error("--quote: must differ from " + separator);
    case TAVRIK_FIELD_ESCAPE:
        if (newline(rule.escape())) usage_error("--escape: must not be a newline");
        if (rule.escape() == rule.quote()) usage_error("--escape: must differ from --quote");
        usage_error("--escape: must differ from " + separator);
    default: {
        const char* why = tavrik_last_error();
        usage_error(std::string("the record options were refused: ") +
                    (why != nullptr ? why : "unknown reason"));
    }
    }
}

} // namespace

// Quote decides the kind of rule. The CSV-only options are refused without it and the delimiter
// options are refused with it, so a conflict is reported and no option is dropped unnoticed.
RecordRule resolve_records(const DelimiterOptions& o) {
    RecordRule rule;
    if (!o.quote) {
        if (o.separator) usage_error("--separator works only with --quote");
        if (o.escape) usage_error("--escape works only with --quote");
        if (o.no_doublequote) usage_error("--no-doublequote works only with --quote");
        rule = RecordRule(resolve_delimiter(o));
    } else {
        if (o.delimiter || o.pattern || o.pattern_hex)
            usage_error("--quote cuts CSV records at newlines; it excludes --delimiter, --pattern "
                        "and --pattern-hex");
        rule = RecordRule(byte_value(*o.quote, "--quote"),
                          o.separator ? byte_value(*o.separator, "--separator") : uint8_t{','});
        if (o.escape) rule.set_escape(byte_value(*o.escape, "--escape"));
        if (o.no_doublequote) rule.set_no_doublequote();
    }
    // Set for both kinds of rule, and before the check, so the library sees the rule complete.
    rule.set_threads(o.threads);
    // The library checks the rule once here, before any file is touched.
    if (tavrik_check_rule(rule.get()) != 0) refuse_rule(o, rule);
    return rule;
}

// Unparsable text and a zero get separate messages; allow_zero lifts only the second refusal.
uint64_t size_value(const std::string& text, const std::string& option, bool allow_zero) {
    auto v = parse_size(text);
    if (!v) usage_error(option + ": bad size '" + text + "' (use e.g. 4096, 64K, 1MiB, 2G, 500KB)");
    if (*v == 0 && !allow_zero) usage_error(option + " must be at least 1 byte");
    return *v;
}

uint64_t count_value(const std::string& text, const std::string& option, bool allow_zero) {
    auto v = parse_count(text);
    if (!v) usage_error(option + ": '" + text + "' is not a whole number");
    if (*v == 0 && !allow_zero) usage_error(option + " must be at least 1");
    return *v;
}

uint32_t threads_value(const std::string& text) {
    const uint64_t v = count_value(text, "--threads", true);
    // Compared at 64 bits before narrowing: 4294967297 would otherwise become 1 in the cast.
    if (v > most_threads)
        usage_error("--threads must be at most " + std::to_string(most_threads) +
                    " (0 for the available cores)");
    return static_cast<uint32_t>(v);
}

} // namespace tavrik::cli
