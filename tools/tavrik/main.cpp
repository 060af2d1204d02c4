// tavrik: plan and cut big files into record-aligned byte ranges from the shell, and run a
// command over each range in parallel.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <new>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>

#include "tavrik.h"
#include "tavrik/cli_parse.h"
#include "tavrik/errors.h"
#include "tavrik/exec_scheduler.h"
#include "tavrik/job_source.h"
#include "tavrik/options.h"
#include "tavrik/output.h"
#include "tavrik/progress.h"
#include "tavrik/ranges.h"

namespace {

using namespace tavrik::cli;

// Files at least this big get a progress line (on a terminal).
constexpr uint64_t large_file_bytes = uint64_t{256} << 20;

// Raw option text, checked after parsing so that every mistake gets one clear message.
struct Args {
    std::string file;
    std::string target = "1M";
    std::string size;
    std::string partitions;
    std::string mode = "pread";
    std::string window = "64K";
    std::string format;
    std::string jobs;
    std::string block;
    std::string header;
    bool keep_order = false;
    bool fail_fast = false;
    bool halt_on_error = false;
    bool tag = false;
    bool quiet = false;
    std::vector<std::string> command;
    bool command_given = false;
    std::string delimiter_text, pattern_text, pattern_hex_text, quote_text, separator_text;
};

// Which of the standard descriptors were closed when the tool started (they are then held on
// /dev/null, see hold_standard_descriptors).
bool stdin_was_closed = false;
bool stdout_was_closed = false;

// Where a usage error sends the user: the help of the subcommand being parsed.
std::string help_command = "tavrik --help";

// The delimiter options given to subcommand sub. Presence comes from CLI11's count, so that an
// empty value given on purpose is reported rather than taken for the default.
RecordRule record_rule(const Args& a, const CLI::App* sub) {
    DelimiterOptions d;
    auto given = [&](const char* name) {
        return sub->get_option_no_throw(name) != nullptr && sub->count(name) > 0;
    };
    if (given("--delimiter")) d.delimiter = a.delimiter_text;
    if (given("--pattern")) d.pattern = a.pattern_text;
    if (given("--pattern-hex")) d.pattern_hex = a.pattern_hex_text;
    if (given("--quote")) d.quote = a.quote_text;
    if (given("--separator")) d.separator = a.separator_text;
    return resolve_records(d);
}

std::string version_text() {
    const uint32_t abi = tavrik_abi_version();
    return "tavrik " + std::to_string(TAVRIK_VERSION_MAJOR) + "." +
           std::to_string(TAVRIK_VERSION_MINOR) + "." + std::to_string(TAVRIK_VERSION_PATCH) +
           " (library ABI " + std::to_string(abi >> 16) + "." + std::to_string(abi & 0xffff) + ")";
}

size_t cpu_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t size_on_disk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Descriptors 0-2 must be taken before anything is opened: a pipe or temporary file that landed
// on one of them would be wired up wrongly in the commands exec starts.
void hold_standard_descriptors() {
    stdin_was_closed = ::fcntl(STDIN_FILENO, F_GETFD) == -1;
    stdout_was_closed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
    }
}

// exec keeps a temporary file open per finished partition until its output goes out, so allow as
// many descriptors as the system lets us.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// "partitions: got 3, not the 8 asked for" on stderr unless --quiet.
void note_fewer(const Args& a, uint64_t asked, size_t got, const char* why) {
    if (a.quiet || got >= asked) return;
    std::fprintf(stderr, "tavrik: %zu partition%s, not the %llu asked for: %s\n", got,
                 got == 1 ? "" : "s", static_cast<unsigned long long>(asked),
                 got == 0 ? "the file is empty" : why);
}

void report(const Args& a, const std::string& command,
            std::vector<std::pair<std::string, std::string>> options, const RangeList& ranges,
            Progress& progress) {
    Report r{a.file, command, std::move(options), &ranges};
    const Format format = choose_format(a.format, stdout);
    // Listing many ranges into a file or pipe can take a while; on a terminal the rows are the
    // progress.
    const bool show = progress.active() && !isatty(STDOUT_FILENO);
    struct Context {
        Progress* progress;
        uint64_t total;
    } ctx{&progress, ranges.file_size()};
    auto on_row = [](uint64_t done, void* c) {
        auto* x = static_cast<Context*>(c);
        x->progress->show("writing ranges: " + percent_of(done, x->total));
    };
    write_report(stdout, format, r, show ? +on_row : nullptr, &ctx);
    progress.clear();
}

std::pair<std::string, std::string> number(const std::string& name, uint64_t v) {
    return {name, std::to_string(v)};
}

std::pair<std::string, std::string> text(const std::string& name, const std::string& v) {
    return {name, json_string(v)};
}

// The options that describe the records: the delimiter (and its hex digits when it is not
// UTF-8), or the CSV quote and separator.
std::vector<std::pair<std::string, std::string>> rule_options(const RecordRule& rule) {
    if (rule.csv)
        return {text("quote", std::string(1, static_cast<char>(rule.quote))),
                text("separator", std::string(1, static_cast<char>(rule.separator)))};
    std::vector<std::pair<std::string, std::string>> out{text("delimiter", rule.delimiter)};
    if (!valid_utf8(rule.delimiter))
        out.emplace_back("delimiter_hex", json_string(hex_digits(rule.delimiter)));
    return out;
}

std::vector<std::pair<std::string, std::string>>
options_with(const RecordRule& rule, std::vector<std::pair<std::string, std::string>> first) {
    for (auto& o : rule_options(rule))
        first.push_back(std::move(o));
    return first;
}

// Options shared by several subcommands.

void add_file(CLI::App* sub, Args& a) {
    sub->add_option("file", a.file, "The file to cut")->required()->type_name("FILE");
}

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
}

void add_quiet(CLI::App* sub, Args& a) {
    sub->add_flag("-q,--quiet", a.quiet,
                  "Say nothing when fewer partitions come back than were asked for");
}

void add_format(CLI::App* sub, Args& a) {
    sub->add_option("--format", a.format,
                    "Output: table (default on a terminal), tsv (default otherwise) or json")
        ->check(CLI::IsMember({"table", "tsv", "json"}));
}

CLI::Option* add_partitions(CLI::App* sub, Args& a, const std::string& description) {
    return sub->add_option("-n,--partitions", a.partitions, description)->type_name("N");
}

// One function per subcommand: define_X declares its options, run_X does its work once the
// command line has been parsed.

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

int run_chunks(const Args& a, const CLI::App* sub, Progress& progress) {
    const uint64_t target = size_value(a.target, "--target");
    const RecordRule rule = record_rule(a, sub);
    // Only the scan of a big file gets a progress line.
    Progress quiet(false);
    RangeList ranges;
    {
        Ticker ticker(size_on_disk(a.file) >= large_file_bytes ? progress : quiet,
                      "chunks: scanning " + a.file);
        ranges = chunk_ranges(a.file, target, rule);
    }
    report(a, "chunks", options_with(rule, {number("target", target)}), ranges, progress);
    return 0;
}

CLI::App* define_fixed(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("fixed", "Fixed-size chunks, ignoring delimiters");
    add_file(sub, a);
    sub->add_option("--size", a.size, "Chunk size, e.g. 4096, 1MiB")->required()->type_name("SIZE");
    add_format(sub, a);
    sub->footer("Example:\n  tavrik fixed disk.img --size 1GiB");
    return sub;
}

int run_fixed(const Args& a, const CLI::App*, Progress& progress) {
    const uint64_t size = size_value(a.size, "--size");
    const RangeList ranges = fixed_ranges(a.file, size);
    report(a, "fixed", {number("size", size)}, ranges, progress);
    return 0;
}

CLI::App* define_partition(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("partition", "N record-aligned partitions of about equal size "
                                                "(from an opened file)");
    add_file(sub, a);
    add_partitions(sub, a, "Number of partitions")->required();
    add_delimiters(sub, a);
    add_format(sub, a);
    add_quiet(sub, a);
    sub->footer("Examples:\n  tavrik partition data.csv -n 8 --pattern '\\r\\n'\n"
                "  tavrik partition export.csv -n 8 --quote '\"'");
    return sub;
}

int run_partition(const Args& a, const CLI::App* sub, Progress& progress) {
    const uint64_t n = count_value(a.partitions, "-n");
    const RecordRule rule = record_rule(a, sub);
    const RangeList ranges = partition_ranges(a.file, n, rule);
    note_fewer(a, n, ranges.ranges.size(), "the file has too few records or bytes");
    report(a, "partition", options_with(rule, {number("partitions", n)}), ranges, progress);
    return 0;
}

CLI::App* define_plan(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("plan", "N record-aligned partitions planned from the path, "
                                           "without keeping the file open");
    add_file(sub, a);
    add_partitions(sub, a, "Number of partitions")->required();
    sub->add_option("--mode", a.mode,
                    "How to read the file: mmap, windowed or pread (default; safe if the file "
                    "may be truncated meanwhile)")
        ->check(CLI::IsMember({"mmap", "windowed", "pread"}));
    sub->add_option("--window", a.window,
                    "Window size with --mode windowed (default 64K, at least 64K)")
        ->type_name("SIZE");
    add_delimiters(sub, a);
    add_format(sub, a);
    add_quiet(sub, a);
    sub->footer("Example:\n  tavrik plan data.csv -n 16 --mode windowed --window 4M --format tsv");
    return sub;
}

int run_plan(const Args& a, const CLI::App* sub, Progress& progress) {
    const uint64_t n = count_value(a.partitions, "-n");
    const uint64_t window = size_value(a.window, "--window");
    if (sub->count("--window") > 0 && a.mode != "windowed")
        usage_error("--window works only with --mode windowed");
    if (window < 65536) usage_error("--window must be at least 64K (65536 bytes)");
    const RecordRule rule = record_rule(a, sub);
    const uint32_t mode = a.mode == "mmap"       ? TAVRIK_SOURCE_MMAP
                          : a.mode == "windowed" ? TAVRIK_SOURCE_WINDOWED
                                                 : TAVRIK_SOURCE_PREAD;
    const RangeList ranges = plan_ranges(a.file, n, rule, mode, window);
    note_fewer(a, n, ranges.ranges.size(), "the file has too few records or bytes");
    report(a, "plan",
           options_with(rule,
                        {number("partitions", n), text("mode", a.mode), number("window", window)}),
           ranges, progress);
    return 0;
}

// exec's usage line names the command that follows "--".
class ExecFormatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string line = CLI::Formatter::make_usage(app, std::move(name));
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line + " -- COMMAND [ARGS...]\n";
    }
};

CLI::App* define_exec(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("exec", "Run a command once per partition of a file, or per "
                                           "block of standard input (FILE '-'), in parallel, "
                                           "with its bytes on the command's standard input");
    sub->formatter(std::make_shared<ExecFormatter>());
    sub->add_option("file", a.file, "The file to cut, or - for standard input")
        ->required()
        ->type_name("FILE|-");
    add_partitions(sub, a, "Number of partitions (default: the number of jobs)");
    sub->add_option("--block", a.block,
                    "Jobs of about SIZE bytes each, e.g. 1M, 64MiB (default for '-': 1M)")
        ->type_name("SIZE");
    sub->add_option("-j,--jobs", a.jobs, "Commands running at once (default: number of CPUs)")
        ->type_name("JOBS");
    sub->add_option("--header", a.header,
                    "The first N records go to every command ahead of its own (default 0)")
        ->type_name("N");
    sub->add_flag("-k,--keep-order", a.keep_order,
                  "Write the outputs in partition order rather than as commands finish");
    sub->add_flag("--tag", a.tag, "Prefix every output line with the partition number and a tab");
    sub->add_flag("--halt-on-error", a.halt_on_error,
                  "After a failure, start no more commands; let the running ones finish");
    sub->add_flag("--fail-fast", a.fail_fast,
                  "After a failure, start no more commands and stop the running ones");
    add_delimiters(sub, a);
    add_quiet(sub, a);
    sub->footer(
        "Each command reads its partition on standard input (after the header, with --header)\n"
        "and sees TAVRIK_PARTITION (from 0), TAVRIK_START, TAVRIK_END, TAVRIK_FILE,\n"
        "TAVRIK_SLOT (1..JOBS) and, for a file, TAVRIK_COUNT in its environment; {#} and {%}\n"
        "in its arguments become the partition and the slot. Its standard output is passed on\n"
        "in one piece per partition. The command runs directly, not through a shell.\n"
        "Exit status: 0, 1 (a command failed), 2 (bad usage), 127 (command not found),\n"
        "128+N (stopped by signal N).\n\n"
        "Examples:\n  tavrik exec access.log -n 8 -j 4 -k -- grep -c ' 404 '\n"
        "  zcat big.log.gz | tavrik exec - --block 16M -- wc -l\n"
        "  tavrik exec export.csv --quote '\"' --header 1 -- python3 load.py");
    return sub;
}

int run_exec_command(const Args& a, const CLI::App* sub, Progress& progress) {
    if (!a.command_given || a.command.empty())
        usage_error("exec needs a command after --, e.g. tavrik exec FILE -- wc -l");
    ExecRequest req;
    req.jobs = a.jobs.empty() ? cpu_count() : count_value(a.jobs, "-j");
    if (!a.partitions.empty() && !a.block.empty()) usage_error("-n and --block exclude each other");
    const bool stream = a.file == "-";
    if (stream && !a.partitions.empty())
        usage_error("-n needs a file; standard input is cut by --block SIZE");
    const uint64_t n = a.partitions.empty() ? req.jobs : count_value(a.partitions, "-n");
    const uint64_t block =
        a.block.empty() ? (stream ? uint64_t{1} << 20 : 0) : size_value(a.block, "--block");
    if (block > (uint64_t{1} << 40)) usage_error("--block must be at most 1T");
    const uint64_t header = a.header.empty() ? 0 : count_value(a.header, "--header", true);
    const RecordRule rule = record_rule(a, sub);
    req.keep_order = a.keep_order;
    req.fail_fast = a.fail_fast;
    req.halt_on_error = a.halt_on_error;
    req.tag = a.tag;
    req.command = a.command;
    req.input_name = a.file;
    raise_descriptor_limit();

    if (stream) {
        if (stdin_was_closed) work_error("standard input is closed; nothing to cut");
        req.source = stream_jobs(STDIN_FILENO, rule, block, header);
        return run_exec(req, progress);
    }
    // Planned and read through one descriptor: a file renamed over the path meanwhile is
    // never read.
    const UniqueFd file = open_input(a.file);
    RangeList ranges;
    uint64_t header_bytes = 0;
    if (header == 0 && block == 0) {
        ranges = plan_ranges(file.get(), a.file, n, rule, TAVRIK_SOURCE_PREAD, 65536);
    } else {
        require_regular_file(file.get(), a.file);
        struct stat st {};
        ::fstat(file.get(), &st);
        const auto size = static_cast<uint64_t>(st.st_size);
        header_bytes = header == 0 ? 0 : header_end(file.get(), a.file, rule, header);
        const uint64_t body = size - header_bytes;
        const uint64_t parts = block == 0 ? n : std::max<uint64_t>(1, (body + block - 1) / block);
        ranges = plan_ranges_after(file.get(), a.file, header_bytes, size, parts, rule);
    }
    if (!a.partitions.empty())
        note_fewer(a, n, ranges.ranges.size(), "the file has too few records or bytes");
    // O_NONBLOCK was there only so that opening a FIFO could not hang; the planner has accepted
    // a regular file, whose reads should simply wait for the disk.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    req.source = file_jobs(file.get(), std::move(ranges.ranges), header_bytes);
    return run_exec(req, progress);
}

// Everything after "--" belongs to the command exec runs; CLI11 never sees it, so the command's
// own options cannot be mistaken for ours. Shortens argc to end before the "--".
void take_exec_command(int& argc, char** argv, Args& a) {
    if (argc < 2 || std::string(argv[1]) != "exec") return;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) != "--") continue;
        a.command.assign(argv + i + 1, argv + argc);
        a.command_given = true;
        argc = i;
        return;
    }
}

// "; did you mean X?" for the candidate closest to word, when one is close enough to be a typo.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (const std::string& c : candidates) {
        const size_t d = edit_distance(word, c);
        if (d < best_distance) best = c, best_distance = d;
    }
    const size_t allowed = std::max<size_t>(2, word.size() / 3);
    return best_distance <= allowed ? "; did you mean " + best + "?" : std::string();
}

// Reports the first word of a subcommand's arguments that looks like an option and is none of
// its options, before CLI11 parses them: CLI11 would first complain about a missing argument,
// hiding the misspelling that caused it.
void check_options(const CLI::App* sub, int argc, char** argv) {
    std::vector<std::string> names;
    for (const CLI::Option* opt : sub->get_options()) {
        for (const std::string& l : opt->get_lnames())
            names.push_back("--" + l);
        for (const std::string& s : opt->get_snames())
            names.push_back("-" + s);
    }
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-') continue;
        const bool is_long = word.starts_with("--");
        const std::string name = is_long ? word.substr(0, word.find('=')) : word.substr(0, 2);
        const CLI::Option* opt = sub->get_option_no_throw(name);
        if (opt == nullptr) usage_error("unknown option " + name + suggestion(name, names));
        // Its value is the next word unless attached (--name=value, -n4).
        const bool attached = is_long ? word.find('=') != std::string::npos : word.size() > 2;
        if (opt->get_type_size() != 0 && !attached) ++i;
    }
}

using Runner = int (*)(const Args&, const CLI::App*, Progress&);

int run(int argc, char** argv) {
    Args a;
    take_exec_command(argc, argv, a);

    CLI::App app{"Cut big files into byte ranges that end on record delimiters, and run a command "
                 "over every range (or every block of a stream) in parallel."};
    app.name("tavrik");
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text(), "Print the version and exit");
    app.footer("Run 'tavrik SUBCOMMAND --help' for the options of each subcommand.");
    const std::pair<CLI::App*, Runner> subcommands[] = {
        {define_chunks(app, a), run_chunks},       {define_fixed(app, a), run_fixed},
        {define_partition(app, a), run_partition}, {define_plan(app, a), run_plan},
        {define_exec(app, a), run_exec_command},
    };

    if (argc > 1 && argv[1][0] != '-') {
        const auto* match =
            std::find_if(std::begin(subcommands), std::end(subcommands),
                         [&](const auto& s) { return s.first->get_name() == argv[1]; });
        if (match == std::end(subcommands)) {
            std::vector<std::string> names;
            for (const auto& s : subcommands)
                names.push_back(s.first->get_name());
            const std::string hint = suggestion(argv[1], names);
            usage_error(std::string("unknown subcommand '") + argv[1] + "'" +
                        (hint.empty() ? " (use chunks, fixed, partition, plan or exec)" : hint));
        }
        help_command = "tavrik " + match->first->get_name() + " --help";
        check_options(match->first, argc, argv);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        usage_error(e.what());
    }

    Progress progress(true);
    for (const auto& [sub, runner] : subcommands) {
        if (!sub->parsed()) continue;
        if (stdout_was_closed) work_error("standard output is closed; nowhere to write");
        return runner(a, sub, progress);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    // A command that exits before reading all its input must not take the tool down with it;
    // failed writes show up as EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const CliError& e) {
        if (*e.what() != '\0') {
            if (e.status == exit_usage)
                std::fprintf(stderr, "tavrik: %s (see '%s')\n", e.what(), help_command.c_str());
            else
                std::fprintf(stderr, "tavrik: %s\n", e.what());
        }
        return e.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tavrik: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrik: %s\n", e.what());
    }
    return exit_failure;
}
