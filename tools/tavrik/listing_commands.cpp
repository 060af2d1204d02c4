// The subcommands that list ranges (chunks, fixed, partition, plan), and what every subcommand
// shares: the record options and the notes about fewer ranges.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrik.h"
#include "tavrik/compressed_input.h"
#include "tavrik/errors.h"
#include "tavrik/human_numbers.h"
#include "tavrik/options.h"
#include "tavrik/output.h"
#include "tavrik/ranges.h"
#include "tavrik/subcommands.h"

namespace tavrik::cli {

namespace {

// Files at least this big get a progress line (on a terminal).
constexpr uint64_t large_file_bytes = uint64_t{256} << 20;

// A path that stat cannot examine counts as 0 bytes, so run_chunks treats it as a small file; no
// error is raised here.
uint64_t size_on_disk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The last step of each run function in this file. The option values must already be JSON
// literals, as number(), text() and rule_options() make them. The report holds only a pointer to
// the ranges, so the caller's list has to stay alive until write_report returns.
void report(const Args& a, const std::string& command,
            std::vector<std::pair<std::string, std::string>> options, const RangeList& ranges,
            Progress& progress) {
    Report r{a.file, command, std::move(options), &ranges};
    const Format format = choose_format(a.format, stdout);
    // Listing many ranges into a file or pipe can take a while; on a terminal the rows are the
    // progress.
    const bool show = progress.active() && !isatty(STDOUT_FILENO);
    // The row callback is a plain function with a void* argument, so what it needs travels in this
    // struct instead of in captures. It lives on this stack frame, which outlasts the write_report
    // call that uses it.
    struct Context {
        Progress* progress;
        uint64_t total;
    } ctx{&progress, ranges.file_size()};
    auto on_row = [](uint64_t done, void* c) {
        auto* x = static_cast<Context*>(c);
        x->progress->show("writing ranges: " + percent_of(done, x->total));
    };
    // The unary plus turns the captureless lambda into a function pointer, which has a common type
    // with nullptr here. A null callback means no progress line, as when the rows themselves go to
    // the terminal.
    write_report(stdout, format, r, show ? +on_row : nullptr, &ctx);
    progress.clear();
}

// The digits stay unquoted, so 4096 is a JSON number in the report, unlike the values from text().
std::pair<std::string, std::string> number(const std::string& name, uint64_t v) {
    return {name, std::to_string(v)};
}

std::pair<std::string, std::string> text(const std::string& name, const std::string& v) {
    return {name, json_string(v)};
}

// The subcommand's own options come first and the rule's follow: chunks with a 1M target and no
// delimiter option gives target, then delimiter. Taking the list by value lets it be extended and
// returned without touching the caller's.
std::vector<std::pair<std::string, std::string>>
options_with(const RecordRule& rule, std::vector<std::pair<std::string, std::string>> first) {
    for (auto& o : rule_options(rule))
        first.push_back(std::move(o));
    return first;
}

// CLI11 keeps references to the fields of a and fills them during parsing, so a must outlive the
// app. The text is stored as typed; run_chunks turns it into checked values later.
CLI::App* define_chunks(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("chunks", "Chunks longer than a target size, each ending just "
                                             "after a delimiter");
    add_file(sub, a);
    sub->add_option("--target", a.target, "Target chunk size, e.g. 64K, 16MiB (default 1M)")
        ->type_name("SIZE");
    add_delimiters(sub, a);
    add_format(sub, a);
    sub->footer("Example:\n  tavrik chunks logs.txt --target 64M --format json");
    return sub;
}

// Size and record options are checked before the file is looked at for compression and scanned, so
// a mistyped option is reported without waiting for a long scan.
int run_chunks(const Args& a, const CLI::App* sub, Progress& progress) {
    refuse_standard_input(a.file);
    const uint64_t target = size_value(a.target, "--target");
    const RecordRule rule = record_rule(a, sub);
    refuse_compressed(a.file, "chunks");
    // Only the scan of a big file gets a progress line.
    Progress quiet(false);
    RangeList ranges;
    {
        // The inner block ends the ticker's life before report() draws on the same progress
        // object; ranges is declared outside it to survive. The threshold is 256 MiB, so a file of
        // exactly 268435456 bytes already gets the line.
        Ticker ticker(size_on_disk(a.file) >= large_file_bytes ? progress : quiet,
                      "chunks: scanning " + a.file);
        ranges = chunk_ranges(a.file, target, rule);
    }
    report(a, "chunks", options_with(rule, {number("target", target)}), ranges, progress);
    return 0;
}

// No delimiter options are added, so CLI11 rejects --delimiter or --quote here instead of letting
// them be silently ignored.
CLI::App* define_fixed(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("fixed", "Fixed-size chunks, ignoring delimiters");
    add_file(sub, a);
    sub->add_option("--size", a.size, "Chunk size, e.g. 4096, 1MiB")->required()->type_name("SIZE");
    add_format(sub, a);
    sub->footer("Example:\n  tavrik fixed disk.img --size 1GiB");
    return sub;
}

// Cuts depend on byte offsets alone, so no record rule is built and compressed files are not
// refused: their raw bytes are cut like any others. The unnamed parameter keeps the signature that
// the table in define_subcommands expects.
int run_fixed(const Args& a, const CLI::App*, Progress& progress) {
    refuse_standard_input(a.file);
    const uint64_t size = size_value(a.size, "--size");
    const RangeList ranges = fixed_ranges(a.file, size);
    report(a, "fixed", {number("size", size)}, ranges, progress);
    return 0;
}

// The count has no useful default here, so the option that add_partitions returns is made required
// on the spot.
CLI::App* define_partition(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("partition", "N record-aligned partitions of about equal size "
                                                "(from an opened file)");
    add_file(sub, a);
    add_partitions(sub, a, "Number of partitions")->required();
    add_delimiters(sub, a);
    add_threads(sub, a);
    add_format(sub, a);
    add_quiet(sub, a);
    sub->footer("Examples:\n  tavrik partition data.csv -n 8 --pattern '\\r\\n'\n"
                "  tavrik partition export.csv -n 8 --quote '\"'");
    return sub;
}

// The note about fewer partitions goes to standard error before the report goes to standard
// output, so a script reading the ranges does not find it among them.
int run_partition(const Args& a, const CLI::App* sub, Progress& progress) {
    refuse_standard_input(a.file);
    const uint64_t n = count_value(a.partitions, "-n");
    const RecordRule rule = record_rule(a, sub);
    refuse_compressed(a.file, "partition");
    const RangeList ranges = partition_ranges(a.file, n, rule);
    note_fewer(a, n, ranges.ranges.size(), ranges.file_size(), largest(ranges));
    report(a, "partition", options_with(rule, {number("partitions", n)}), ranges, progress);
    return 0;
}

CLI::App* define_plan(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("plan", "N record-aligned partitions planned from the path, "
                                           "without keeping the file open");
    add_file(sub, a);
    add_partitions(sub, a, "Number of partitions")->required();
    // IsMember rejects other words during parsing, which lets run_plan treat whatever is neither
    // mmap nor windowed as pread.
    sub->add_option("--mode", a.mode,
                    "How to read the file: mmap, windowed or pread (default; safe if the file "
                    "may be truncated meanwhile)")
        ->check(CLI::IsMember({"mmap", "windowed", "pread"}));
    sub->add_option("--window", a.window,
                    "Window size with --mode windowed (default 64K, at least 64K)")
        ->type_name("SIZE");
    add_delimiters(sub, a);
    add_threads(sub, a);
    add_compression(sub, a);
    add_format(sub, a);
    add_quiet(sub, a);
    sub->footer("Example:\n  tavrik plan data.csv -n 16 --mode windowed --window 4M --format tsv");
    return sub;
}

// Two paths share the checks at the top: a file recognised as compressed is planned by
// CompressedFile, and the rest go to plan_ranges with the chosen mode and window.
int run_plan(const Args& a, const CLI::App* sub, Progress& progress) {
    refuse_standard_input(a.file);
    const uint64_t n = count_value(a.partitions, "-n");
    // Parsed in every mode, so the default text in Args must itself be a valid size of at least
    // 64K.
    const uint64_t window = size_value(a.window, "--window");
    // The count tells whether the user typed --window; the value cannot, because it holds a
    // default otherwise. Without this check, --window 4M with the default mode would be accepted
    // and have no effect.
    if (sub->count("--window") > 0 && a.mode != "windowed")
        usage_error("--window works only with --mode windowed");
    if (window < 65536) usage_error("--window must be at least 64K (65536 bytes)");
    const RecordRule rule = record_rule(a, sub);
    const uint32_t mode = a.mode == "mmap"       ? TAVRIK_SOURCE_MMAP
                          : a.mode == "windowed" ? TAVRIK_SOURCE_WINDOWED
                                                 : TAVRIK_SOURCE_PREAD;
    // An empty result means the file is to be planned as plain bytes below. On this branch neither
    // mode nor window reaches the planner, so the report names the compression format in their
    // place.
    if (const auto file = CompressedFile::open(a.file, compression_options(a, sub), progress)) {
        const RangeList ranges = file->plan(n, rule);
        note_fewer(a, n, ranges.ranges.size(), ranges.file_size(), largest(ranges));
        report(a, "plan",
               options_with(rule, {number("partitions", n),
                                   text("compression", format_name(file->format()))}),
               ranges, progress);
        return 0;
    }
    const RangeList ranges = plan_ranges(a.file, n, rule, mode, window);
    note_fewer(a, n, ranges.ranges.size(), ranges.file_size(), largest(ranges));
    report(a, "plan",
           options_with(rule,
                        {number("partitions", n), text("mode", a.mode), number("window", window)}),
           ranges, progress);
    return 0;
}

} // namespace

// Range ends are exclusive, so the length is end minus start: [0, 10) and [10, 25) give 15. An
// empty list gives 0.
uint64_t largest(const RangeList& ranges) {
    uint64_t most = 0;
    for (const ByteRange& r : ranges.ranges)
        most = std::max(most, r.end - r.start);
    return most;
}

// Standard input is a stream: only exec cuts one.
void refuse_standard_input(const std::string& file) {
    // Only the exact text matches, so a real file with that name can still be given as ./-
    if (file == "-")
        usage_error("'-' (standard input) is a stream; only `tavrik exec -` cuts a stream");
}

// The options that describe the records: the delimiter (and its hex digits when it is not
// UTF-8), or the CSV quote and separator.
std::vector<std::pair<std::string, std::string>> rule_options(const RecordRule& rule) {
    // A CSV rule has an empty delimiter, so this branch returns before the delimiter is reported.
    if (rule.csv()) {
        std::vector<std::pair<std::string, std::string>> out{
            text("quote", std::string(1, static_cast<char>(rule.quote()))),
            text("separator", std::string(1, static_cast<char>(rule.separator())))};
        if (rule.has_escape())
            out.push_back(text("escape", std::string(1, static_cast<char>(rule.escape()))));
        // Escape and doublequote appear only when they depart from the plain CSV rule. The word
        // false is left unquoted to be a JSON boolean.
        if (!rule.doublequote()) out.emplace_back("doublequote", "false");
        return out;
    }
    std::vector<std::pair<std::string, std::string>> out{text("delimiter", rule.delimiter())};
    // JSON strings hold Unicode text, so a delimiter such as the single byte 0xFF cannot be
    // written there exactly; the hex digits keep its true value.
    if (!valid_utf8(rule.delimiter()))
        out.emplace_back("delimiter_hex", json_string(hex_digits(rule.delimiter())));
    return out;
}

void add_file(CLI::App* sub, Args& a, const char* what) {
    sub->add_option("file", a.file, what)->required()->type_name("FILE");
}

// Without --format the field keeps its initial value, and choose_format settles the format in
// report() by looking at standard output.
void add_format(CLI::App* sub, Args& a) {
    sub->add_option("--format", a.format,
                    "Output: table (default on a terminal), tsv (default otherwise) or json")
        ->check(CLI::IsMember({"table", "tsv", "json"}));
}

// Returns the option so that each caller decides whether it is required.
CLI::Option* add_partitions(CLI::App* sub, Args& a, const std::string& description) {
    return sub->add_option("-n,--partitions", a.partitions, description)->type_name("N");
}

// The delimiter options given to subcommand sub. Presence comes from CLI11's count, so that an
// empty value given on purpose is reported rather than taken for the default.
RecordRule record_rule(const Args& a, const CLI::App* sub) {
    DelimiterOptions d;
    // The lookup comes first because CLI11's count throws for a name the subcommand did not
    // define. This lets one function serve subcommands with different options: chunks has no
    // --threads, for example.
    auto given = [&](const char* name) {
        return sub->get_option_no_throw(name) != nullptr && sub->count(name) > 0;
    };
    if (given("--delimiter")) d.delimiter = a.delimiter_text;
    if (given("--pattern") || given("--recend")) d.pattern = a.pattern_text; // exec's --recend
    if (given("--pattern-hex")) d.pattern_hex = a.pattern_hex_text;
    if (given("--quote")) d.quote = a.quote_text;
    if (given("--separator")) d.separator = a.separator_text;
    if (given("--escape")) d.escape = a.escape_text;
    // Copied without asking given(), since a flag that was not typed is simply false.
    d.no_doublequote = a.no_doublequote;
    if (given("--threads")) d.threads = threads_value(a.threads_text);
    return resolve_records(d);
}

// CLI11 is not told which of these exclude each other or need --quote; resolve_records checks that
// once they are gathered. Escapes such as \t also arrive here undecoded.
void add_delimiters(CLI::App* sub, Args& a) {
    sub->add_option("--delimiter", a.delimiter_text,
                    "Delimiter byte, e.g. '\\n' (default), '\\t', '\\0', '\\x1e'")
        ->type_name("BYTE");
    sub->add_option("--pattern", a.pattern_text,
                    "Delimiter pattern of one or more bytes, e.g. '\\r\\n'")
        ->type_name("BYTES");
    sub->add_option("--pattern-hex", a.pattern_hex_text,
                    "Delimiter pattern as hex digits, e.g. 0d0a")
        ->type_name("HEX");
    sub->add_option("--quote", a.quote_text,
                    "CSV records: cut only at newlines outside fields quoted with CHAR, e.g. '\"'")
        ->type_name("CHAR");
    sub->add_option("--separator", a.separator_text,
                    "CSV field separator with --quote (default ',')")
        ->type_name("CHAR");
    sub->add_option("--escape", a.escape_text,
                    "CSV escape byte with --quote: the byte after it is literal, e.g. '\\\\'")
        ->type_name("CHAR");
    sub->add_flag("--no-doublequote", a.no_doublequote,
                  "With --quote: a doubled quote inside a quoted field does not stand for one "
                  "quote; every quote there closes the field");
}

void add_threads(CLI::App* sub, Args& a) {
    sub->add_option("--threads", a.threads_text,
                    "Threads that read the file for --quote (default 0: the available cores; "
                    "1: one pass on one thread)")
        ->type_name("N");
}

void add_quiet(CLI::App* sub, Args& a) {
    sub->add_flag("-q,--quiet", a.quiet,
                  "Say nothing when fewer partitions come back than were asked for");
}

// Causes are tried from the simplest: with 8 asked, a 0-byte file is empty, a 5-byte file has too
// few bytes to fill 8 ranges, and for a larger file long records are named. The order matters,
// because an empty file would also pass the second test.
void note_fewer(const Args& a, uint64_t asked, size_t got, uint64_t file_size,
                uint64_t largest_range) {
    if (a.quiet || got >= asked) return;
    std::string why;
    if (got == 0)
        why = "the file is empty";
    else if (file_size < asked)
        why = "the file has only " + std::to_string(file_size) + " bytes";
    else
        why = "cut points fell inside the same records (the largest partition holds " +
              human_size(largest_range) + ")";
    std::fprintf(stderr, "tavrik: %zu partition%s, not the %llu asked for: %s\n", got,
                 got == 1 ? "" : "s", static_cast<unsigned long long>(asked), why.c_str());
}

// Pairs each CLI11 subcommand with its runner; main runs the one that was parsed. Braced lists are
// evaluated left to right, so this order is also the order of registration and of the names listed
// for an unknown subcommand.
std::vector<Subcommand> define_subcommands(CLI::App& app, Args& a) {
    return {
        {define_chunks(app, a), run_chunks},       {define_fixed(app, a), run_fixed},
        {define_partition(app, a), run_partition}, {define_plan(app, a), run_plan},
        {define_count(app, a), run_count},         {define_split(app, a), run_split},
        {define_exec(app, a), run_exec_command},   {define_index(app, a), run_index_command},
    };
}

} // namespace tavrik::cli
