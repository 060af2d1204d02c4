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
    bool keep_order = false;
    bool fail_fast = false;
    std::vector<std::string> command;
    bool command_given = false;
    std::string delimiter_text, pattern_text, pattern_hex_text;
};

// The delimiter options given to subcommand sub. Presence comes from CLI11's count, so that an
// empty value given on purpose is reported rather than taken for the default.
DelimiterOptions delimiter_options(const Args& a, const CLI::App* sub) {
    DelimiterOptions d;
    if (sub->count("--delimiter") > 0) d.delimiter = a.delimiter_text;
    if (sub->count("--pattern") > 0) d.pattern = a.pattern_text;
    if (sub->count("--pattern-hex") > 0) d.pattern_hex = a.pattern_hex_text;
    return d;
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
    const std::string d = resolve_delimiter(delimiter_options(a, sub));
    // Only the scan of a big file gets a progress line.
    Progress quiet(false);
    RangeList ranges;
    {
        Ticker ticker(size_on_disk(a.file) >= large_file_bytes ? progress : quiet,
                      "chunks: scanning " + a.file);
        ranges = chunk_ranges(a.file, target, d);
    }
    report(a, "chunks", {number("target", target), text("delimiter", d)}, ranges, progress);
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
    sub->footer("Example:\n  tavrik partition data.csv -n 8 --pattern '\\r\\n'");
    return sub;
}

int run_partition(const Args& a, const CLI::App* sub, Progress& progress) {
    const uint64_t n = count_value(a.partitions, "-n");
    const std::string d = resolve_delimiter(delimiter_options(a, sub));
    const RangeList ranges = partition_ranges(a.file, n, d);
    report(a, "partition", {number("partitions", n), text("delimiter", d)}, ranges, progress);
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
                    "Window size in windowed mode (default 64K, at least 64K)")
        ->type_name("SIZE");
    add_delimiters(sub, a);
    add_format(sub, a);
    sub->footer("Example:\n  tavrik plan data.csv -n 16 --mode windowed --window 4M --format tsv");
    return sub;
}

int run_plan(const Args& a, const CLI::App* sub, Progress& progress) {
    const uint64_t n = count_value(a.partitions, "-n");
    const uint64_t window = size_value(a.window, "--window");
    const std::string d = resolve_delimiter(delimiter_options(a, sub));
    const uint32_t mode = a.mode == "mmap"       ? TAVRIK_SOURCE_MMAP
                          : a.mode == "windowed" ? TAVRIK_SOURCE_WINDOWED
                                                 : TAVRIK_SOURCE_PREAD;
    const RangeList ranges = plan_ranges(a.file, n, d, mode, window);
    report(a, "plan",
           {number("partitions", n), text("mode", a.mode), number("window", window),
            text("delimiter", d)},
           ranges, progress);
    return 0;
}

CLI::App* define_exec(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("exec", "Run a command once per partition, in parallel, with "
                                           "the partition's bytes on its standard input");
    add_file(sub, a);
    add_partitions(sub, a, "Number of partitions (default: the number of jobs)");
    sub->add_option("-j,--jobs", a.jobs, "Commands running at once (default: number of CPUs)")
        ->type_name("JOBS");
    sub->add_flag("--keep-order", a.keep_order,
                  "Write the outputs in partition order rather than as commands finish");
    sub->add_flag("--fail-fast", a.fail_fast,
                  "After a failure, start no more commands and stop the running ones");
    add_delimiters(sub, a);
    sub->footer(
        "Usage: tavrik exec FILE [OPTIONS] -- COMMAND [ARGS...]\n\n"
        "Each command reads its partition on standard input and sees TAVRIK_PARTITION,\n"
        "TAVRIK_START and TAVRIK_END in its environment. Its standard output is passed on in\n"
        "one piece per partition. The command runs directly, not through a shell.\n\n"
        "Example:\n  tavrik exec access.log -n 8 -j 4 --keep-order -- grep -c ' 404 '");
    return sub;
}

int run_exec_command(const Args& a, const CLI::App* sub, Progress& progress) {
    if (!a.command_given || a.command.empty())
        usage_error("exec needs a command after --, e.g. tavrik exec FILE -- wc -l");
    ExecRequest req;
    req.jobs = a.jobs.empty() ? cpu_count() : count_value(a.jobs, "-j");
    const uint64_t n = a.partitions.empty() ? req.jobs : count_value(a.partitions, "-n");
    const std::string d = resolve_delimiter(delimiter_options(a, sub));
    // Planned and read through one descriptor: a file renamed over the path meanwhile is
    // never read.
    const UniqueFd file = open_input(a.file);
    req.ranges = plan_ranges(file.get(), a.file, n, d, TAVRIK_SOURCE_PREAD, 65536).ranges;
    // O_NONBLOCK was there only so that opening a FIFO could not hang; the planner has accepted
    // a regular file, whose reads should simply wait for the disk.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    req.file = file.get();
    req.keep_order = a.keep_order;
    req.fail_fast = a.fail_fast;
    req.command = a.command;
    raise_descriptor_limit();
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

using Runner = int (*)(const Args&, const CLI::App*, Progress&);

int run(int argc, char** argv) {
    Args a;
    take_exec_command(argc, argv, a);

    CLI::App app{"Cut big files into byte ranges that end on record delimiters, and run a command "
                 "over every range in parallel."};
    app.name("tavrik");
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text(), "Print the version and exit");
    app.footer("Run 'tavrik SUBCOMMAND --help' for the options of each subcommand.");
    const std::pair<CLI::App*, Runner> subcommands[] = {
        {define_chunks(app, a), run_chunks},       {define_fixed(app, a), run_fixed},
        {define_partition(app, a), run_partition}, {define_plan(app, a), run_plan},
        {define_exec(app, a), run_exec_command},
    };

    if (argc > 1 && argv[1][0] != '-' &&
        std::none_of(std::begin(subcommands), std::end(subcommands),
                     [&](const auto& s) { return s.first->get_name() == argv[1]; }))
        usage_error(std::string("unknown subcommand '") + argv[1] +
                    "' (use chunks, fixed, partition, plan or exec)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        usage_error(std::string(e.what()) + " (see 'tavrik --help')");
    }

    Progress progress(true);
    for (const auto& [sub, runner] : subcommands)
        if (sub->parsed()) return runner(a, sub, progress);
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
        if (*e.what() != '\0') std::fprintf(stderr, "tavrik: %s\n", e.what());
        return e.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tavrik: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrik: %s\n", e.what());
    }
    return exit_failure;
}
