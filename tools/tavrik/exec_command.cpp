// The exec subcommand: its options, and turning them into a request for the scheduler.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

#include "tavrik.h"
#include "tavrik/cli_parse.h"
#include "tavrik/errors.h"
#include "tavrik/exec_compressed.h"
#include "tavrik/exec_scheduler.h"
#include "tavrik/job_source.h"
#include "tavrik/process_setup.h"
#include "tavrik/ranges.h"
#include "tavrik/subcommands.h"

namespace tavrik::cli {

namespace {

// More commands at once than this is surely a mistake (and more than a system runs).
constexpr uint64_t most_jobs = 65536;

// -j as GNU parallel reads it: N; 0 for as many as there are jobs; N% of the CPUs; +N or -N
// more or fewer than the CPUs. `all` is what 0 means.
size_t jobs_value(const std::string& text, uint64_t all) {
    // The branches each turn one spelling into a count without refusing large values themselves: a
    // value too big to compute with becomes most_jobs + 1, so that the one check near the end
    // gives the message for all of them.
    const uint64_t cpus = cpu_count();
    uint64_t jobs = 0;
    if (text.empty()) {
        jobs = cpus;
    } else if (text.back() == '%') {
        // "%" alone leaves nothing before the sign, so the parser gets an empty text. 0% is a
        // number and ends up as one job, through the max below.
        const auto pct = parse_count(std::string_view(text).substr(0, text.size() - 1));
        if (!pct) usage_error("-j: '" + text + "' is not a percentage such as 50%");
        // The ceiling of CPUs x p, as GNU parallel takes it: 7% of 15 CPUs is 2 slots.
        jobs = std::max<uint64_t>(1, *pct > UINT32_MAX ? most_jobs + 1 : (cpus * *pct + 99) / 100);
    } else if (text[0] == '+' || text[0] == '-') {
        // The sign is cut off before parsing, so delta is a distance from the CPU count. With 8
        // CPUs, +2 gives 10 and -3 gives 5; -8 or -20 would reach zero or wrap around in unsigned
        // arithmetic, so both give 1.
        const auto delta = parse_count(std::string_view(text).substr(1));
        if (!delta)
            usage_error("-j: '" + text +
                        "' is not a number of CPUs more or fewer, "
                        "such as +1 or -1");
        // A delta above most_jobs is not added at all, because a huge one could wrap the sum round
        // to a small, acceptable-looking number.
        jobs = text[0] == '+' ? (*delta > most_jobs ? most_jobs + 1 : cpus + *delta)
                              : (*delta >= cpus ? 1 : cpus - *delta);
    } else {
        jobs = count_value(text, "-j", true);
        // The clamp keeps 0 usable with very many partitions: -n 100000 -j 0 runs 65536 at once,
        // where an explicit -j 100000 is refused below.
        if (jobs == 0) jobs = std::min(all, most_jobs);
    }
    if (jobs > most_jobs)
        usage_error("-j must be at most " + std::to_string(most_jobs) + " commands at once");
    // The scheduler is given at least one slot, even if the CPU count came back as 0.
    return static_cast<size_t>(std::max<uint64_t>(1, jobs));
}

// --timeout: seconds, or with a unit s, m, h or d as GNU parallel takes them.
double seconds_value(const std::string& text) {
    // strtod leaves end at the first character it could not use, so what follows the number is the
    // unit: for "10m", value is 10, unit is "m" and the result is 600. The unit must match
    // exactly, so "10 m" and "10min" get scale -1 and are refused.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const std::string unit = end;
    const double scale = unit.empty() || unit == "s" ? 1
                         : unit == "m"               ? 60
                         : unit == "h"               ? 3600
                         : unit == "d"               ? 86400
                                                     : -1;
    // strtod also accepts "inf" and "nan", and a NaN passes both the < and the <= test, so
    // isfinite has to be asked separately. Zero is refused too, since leaving the option out is
    // how to have no limit.
    if (end == text.c_str() || scale < 0 || !std::isfinite(value) || value <= 0)
        usage_error("--timeout: '" + text + "' is not a duration such as 30, 2.5, 10m or 1h");
    return value * scale;
}

// Accepts a name from the table, with or without SIG, or a number from 1 to 64. Names are compared
// exactly, so "term" is refused.
int signal_number(const std::string& name) {
    // Names are looked up before numbers because the numbers behind some of them, such as USR1 and
    // CONT, differ between platforms.
    static const std::pair<const char*, int> names[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
        {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"CONT", SIGCONT},
    };
    // The prefix goes before either lookup, so "SIG9" is read as 9 just as "SIGKILL" is read as
    // KILL.
    const std::string bare = name.starts_with("SIG") ? name.substr(3) : name;
    for (const auto& [n, s] : names)
        if (bare == n) return s;
    // Signal 0 is excluded: kill() with it only tests whether the process exists, so a step using
    // it would stop nothing.
    if (const auto number = parse_count(bare); number && *number > 0 && *number < 65)
        return static_cast<int>(*number);
    usage_error("--termseq: '" + name + "' is not a signal such as TERM or KILL");
}

// --termseq TERM,200,TERM,100,KILL,25: signals, each followed by the milliseconds to wait.
std::vector<StopStep> stop_sequence_value(const std::string& text) {
    std::vector<StopStep> steps;
    std::vector<std::string> words;
    // Splits at each comma and keeps empty words, so a stray comma changes the count or fails to
    // parse instead of being skipped. "TERM,200," gives three words, the last one empty, and the
    // pair check refuses it.
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        // At the last word comma is npos, and npos - at is still far longer than the text, so
        // substr takes the rest.
        words.push_back(text.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    if (words.size() % 2 != 0)
        usage_error("--termseq: give signals and waits in pairs, e.g. TERM,200,TERM,100,KILL,25");
    // Words at even positions are signals and the ones after them waits: TERM,200,KILL,25 becomes
    // the steps {SIGTERM, 200} and {SIGKILL, 25}. The pair check above is what makes words[i + 1]
    // exist.
    for (size_t i = 0; i < words.size(); i += 2) {
        const auto ms = parse_count(words[i + 1]);
        // One hour is the longest wait, which also keeps the value well inside unsigned for the
        // cast below.
        if (!ms || *ms > 3600000)
            usage_error("--termseq: '" + words[i + 1] + "' is not a wait in milliseconds");
        steps.push_back({signal_number(words[i]), static_cast<unsigned>(*ms)});
    }
    return steps;
}

// Looks for the field anywhere inside a word, so "--input={}" counts as well as a bare "{}". "{#}"
// and "{%}" do not contain "{}" and so do not count.
bool mentions(const std::vector<std::string>& command, const std::string& field) {
    return std::any_of(command.begin(), command.end(),
                       [&](const std::string& w) { return w.find(field) != std::string::npos; });
}

// --halt as GNU parallel spells the two forms it maps to (and their old numbers 1 and 2):
// whether to stop the running commands too. Nothing for never (or 0).
std::optional<bool> halt_value(const std::string& text) {
    // The result has three states, and the caller must not mix up the empty one with false: empty
    // changes nothing, false sets halt_on_error and true sets fail_fast. The last two also make
    // the exit status that of the failed job.
    if (text == "never" || text == "0") return std::nullopt;
    if (text == "soon,fail=1" || text == "1") return false;
    if (text == "now,fail=1" || text == "2") return true;
    usage_error("--halt: '" + text +
                "' is not one of never, soon,fail=1 (let the running commands finish) or "
                "now,fail=1 (stop them); other conditions of GNU parallel are not supported");
}

// The options of exec that concern how commands run, checked against each other.
void check_exclusions(const Args& a) {
    // Runs before any value is converted or any input opened, so a contradictory command line
    // fails without side effects. The first conflicting pair is the one reported.
    auto both = [](bool x, bool y, const char* what) {
        if (x && y) usage_error(std::string(what) + " exclude each other");
    };
    both(a.halt_on_error, a.fail_fast,
         "--halt-on-error (let the running commands finish) and --fail-fast (stop them)");
    // The test is on the text being given, not on what it means, so even --halt never conflicts
    // with --fail-fast.
    both(!a.halt.empty(), a.halt_on_error || a.fail_fast,
         "--halt and --halt-on-error or --fail-fast");
    both(a.cat, a.fifo, "--cat and --fifo");
    both(a.line_buffer, a.keep_order, "--line-buffer (lines as they come) and -k");
    both(a.line_buffer, !a.results.empty(), "--line-buffer and --results");
    both(a.ungroup, a.line_buffer, "-u (output as it comes, unsorted) and --line-buffer");
    both(a.ungroup, a.keep_order, "-u (output as it comes, unsorted) and -k");
    both(a.ungroup, a.tag, "-u and --tag");
    both(a.ungroup, !a.results.empty(), "-u and --results");
    // With these two options the input arrives under a path rather than on standard input; a
    // command without {} would have no way to learn that path.
    if ((a.cat || a.fifo) && !mentions(a.command, "{}"))
        usage_error(std::string(a.cat ? "--cat" : "--fifo") +
                    " hands the command a path: put {} in the command where it goes");
}

// Plans the file's jobs through one descriptor: a file renamed over the path meanwhile is never
// read, and one changed in place is noticed by its identity.
std::unique_ptr<JobSource> plan_file_jobs(const Args& a, const CLI::App* sub,
                                          const RecordRule& rule, uint64_t n, uint64_t block,
                                          uint64_t header, OutputGuard& guard, Progress& progress) {
    // A null result means the file is to be cut as it stands, and the rest of the function does
    // that. Otherwise the ranges count decompressed bytes and the plan is made elsewhere.
    if (auto compressed = CompressedFile::open(a.file, compression_options(a, sub), progress)) {
        // The guard needs the descriptor here, before the next line moves the file away.
        guard = OutputGuard(compressed->fd());
        return compressed_exec_jobs(a, std::move(compressed), rule, n, block, header);
    }
    UniqueFd file = open_input(a.file);
    guard = OutputGuard(file.get());
    RangeList ranges;
    uint64_t header_bytes = 0;
    // Cutting needs a size and reads at chosen offsets, which a pipe or a terminal cannot give.
    // This check must come before planned.size is used.
    require_regular_file(file.get(), a.file);
    // Taken before the planning reads, so a change made while the ranges are being worked out
    // differs from this identity as well.
    const FileIdentity planned = identity_of(file.get());
    // With neither a header nor a block size, the number of parts is already known and the whole
    // file is cut. Otherwise the header's end, the body's size or both must be found first, and
    // the cutting starts after the header.
    if (header == 0 && block == 0) {
        ranges = plan_ranges(file.get(), a.file, n, rule, TAVRIK_SOURCE_PREAD, 65536);
    } else {
        const uint64_t size = planned.size;
        uint64_t records = 0;
        header_bytes = header == 0 ? 0 : header_end(file.get(), a.file, rule, header, records);
        // Not an error: it is said on standard error, unless --quiet, and the function goes on
        // with an empty body.
        if (header > 0 && header_bytes == size && !a.quiet)
            std::fprintf(stderr,
                         "tavrik: nothing to run: the file holds %llu record%s, all of them "
                         "header (--header %llu)\n",
                         static_cast<unsigned long long>(records), records == 1 ? "" : "s",
                         static_cast<unsigned long long>(header));
        const uint64_t body = size - header_bytes;
        // A block size becomes a number of parts by rounding up: a body of 2500000 bytes with a
        // block of 1048576 gives 3. The blocks are therefore approximate, since the planner cuts
        // that many parts at record ends. An empty body still asks for one part.
        const uint64_t parts = block == 0 ? n : std::max<uint64_t>(1, (body + block - 1) / block);
        ranges = plan_ranges_after(file.get(), a.file, header_bytes, size, parts, rule);
    }
    // Long records can leave fewer ranges than -n asked for. This is looked at only when the user
    // named a number and there is a body to cut; most, the longest range, goes along for the
    // message.
    if (!a.partitions.empty() && header_bytes < planned.size) {
        uint64_t most = 0;
        for (const ByteRange& r : ranges.ranges)
            most = std::max(most, r.end - r.start);
        note_fewer(a, n, ranges.ranges.size(), planned.size - header_bytes, most);
    }
    // O_NONBLOCK was there only so that opening a FIFO could not hang; the planner has accepted
    // a regular file, whose reads should simply wait for the disk.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    // The header's length travels beside the ranges, which begin after it, so that each job can be
    // given the header ahead of its own bytes.
    return file_jobs(std::move(file), std::move(ranges.ranges), header_bytes, planned);
}

} // namespace

// exec's usage line names the command that follows "--".
class ExecFormatter : public CLI::Formatter {
  public:
    // The base class may end its line with newlines. They are taken off first, or the command part
    // would land on a line of its own.
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string line = CLI::Formatter::make_usage(app, std::move(name));
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line + " -- COMMAND [ARGS...]\n";
    }
};

// Binds the options to fields of a, so a must outlive the parsing. Numbers, sizes and durations
// are kept as text, where empty means not given; run_exec_command converts them, since their
// meaning can depend on other options, as --block -N depends on -j.
CLI::App* define_exec(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("exec", "Run a command once per partition of a file, or per "
                                           "block of standard input (FILE '-'), in parallel, "
                                           "with its bytes on the command's standard input");
    sub->formatter(std::make_shared<ExecFormatter>());
    sub->add_option("file", a.file, "The file to cut, or - for standard input")
        ->required()
        ->type_name("FILE|-");
    sub->add_option("-n,--partitions", a.partitions,
                    "Number of partitions (default: the number of jobs)")
        ->type_name("N");
    sub->add_option("--block", a.block,
                    "Jobs of about SIZE bytes each, e.g. 1M, 64MiB (default for '-': 1M); for a "
                    "file, -N is N jobs per command slot")
        ->type_name("SIZE|-N");
    sub->add_option("-j,--jobs", a.jobs,
                    "Commands running at once: N, 0 (one per partition), N% of the CPUs, +N or "
                    "-N CPUs (default: the number of CPUs)")
        ->type_name("JOBS");
    sub->add_option("--header", a.header,
                    "The first N records go to every command ahead of its own (default 0)")
        ->type_name("N");
    sub->add_flag("-k,--keep-order", a.keep_order,
                  "Write the outputs in job order rather than as commands finish");
    sub->add_flag("--tag", a.tag, "Prefix every output line with the job number and a tab");
    sub->add_flag("--line-buffer,--lb", a.line_buffer,
                  "Pass output on as whole lines as soon as they come");
    sub->add_flag("-u,--ungroup", a.ungroup,
                  "Let commands write to standard output directly: fastest, but lines of "
                  "different commands may mix");
    sub->add_flag("--halt-on-error", a.halt_on_error,
                  "After a failure, start no more commands; let the running ones finish");
    sub->add_flag("--fail-fast", a.fail_fast,
                  "After a failure, start no more commands and stop the running ones");
    sub->add_option("--halt", a.halt,
                    "GNU parallel's spelling: soon,fail=1 (--halt-on-error) or now,fail=1 "
                    "(--fail-fast), exiting with the failed job's status; or never")
        ->type_name("WHEN");
    sub->add_option("--timeout", a.timeout,
                    "Stop a command that runs longer than this (seconds, or 10m, 1h)")
        ->type_name("DURATION");
    sub->add_option("--retries", a.retries, "Run a failing job up to N times in all")
        ->type_name("N");
    sub->add_option("--termseq", a.termseq,
                    "How commands are stopped: signals and waits in ms (default "
                    "TERM,200,TERM,100,TERM,50,KILL,25)")
        ->type_name("SEQ");
    sub->add_flag("--cat", a.cat, "Give each command its input as a temporary file, named by {}");
    sub->add_flag("--fifo", a.fifo, "Give each command its input as a named pipe, named by {}");
    sub->add_option("--joblog", a.joblog, "Log every run to FILE (GNU parallel's layout)")
        ->type_name("FILE");
    sub->add_option("--results", a.results,
                    "Also keep each job's output in DIR/N/stdout and stderr")
        ->type_name("DIR");
    sub->add_flag("--dry-run", a.dry_run, "Print the commands that would run; run nothing");
    sub->add_flag("--bar", a.bar, "Show a progress bar (on a terminal)");
    sub->add_flag("--eta", a.eta, "Show the estimated time left (on a terminal)");
    add_delimiters(sub, a);
    // Stores into the same field as --pattern, so the field cannot show that both were given.
    // run_exec_command asks the parser for each name's count instead.
    sub->add_option("--recend", a.pattern_text,
                    "GNU parallel's spelling of --pattern: the bytes that end a record")
        ->type_name("BYTES");
    add_threads(sub, a);
    add_compression(sub, a);
    add_quiet(sub, a);
    sub->footer(
        "Each command reads its partition on standard input (after the header, with --header)\n"
        "and sees TAVRIK_PARTITION (from 0), TAVRIK_START, TAVRIK_END, TAVRIK_FILE,\n"
        "TAVRIK_SLOT (1..JOBS) and, for a file, TAVRIK_COUNT in its environment; in its\n"
        "arguments {#} becomes the job number (from 1, as --tag shows it) and {%} the slot.\n"
        "Its standard output is passed on in one piece per job. The command runs directly,\n"
        "not through a shell.\n"
        "Exit status: 0; the number of failed jobs (at most 101; with --halt, the failed job's\n"
        "own status); 2 (bad usage); 126 (command cannot run); 127 (command not found); 128+N\n"
        "(stopped by signal N).\n\n"
        "Examples:\n  tavrik exec access.log -n 8 -j 4 -k -- grep -c ' 404 '\n"
        "  zcat big.log.gz | tavrik exec - --block 16M -- wc -l\n"
        "  tavrik exec export.csv --quote '\"' --header 1 -- python3 load.py");
    return sub;
}

// Checks and converts the options first and opens the input last, so a usage error is reported
// before a file is read. The returned value is the tool's exit status; failures on the way leave
// as CliError.
int run_exec_command(const Args& a, const CLI::App* sub, Progress& progress) {
    if (!a.command_given || a.command.empty())
        usage_error("exec needs a command after --, e.g. tavrik exec FILE -- wc -l");
    check_exclusions(a);
    if (sub->count("--recend") > 0 && sub->count("--pattern") > 0)
        usage_error("--recend and --pattern are two names of one option: give one");
    if (!a.partitions.empty() && !a.block.empty()) usage_error("-n and --block exclude each other");
    const bool stream = a.file == "-";
    if (stream && !a.partitions.empty())
        usage_error("-n needs a file; standard input is cut by --block SIZE");
    // --block -N: N jobs per slot, as GNU parallel's negative block (its size needs a file's).
    const bool per_slot = a.block.starts_with('-');
    if (per_slot && stream)
        usage_error("--block " + a.block +
                    " needs a file: the size of standard input is not known; give a size");
    // Only the digits after the minus are parsed: "-3" means three jobs for each slot. 0 here
    // means that --block was not given in this form.
    const uint64_t per_slot_jobs = per_slot ? count_value(a.block.substr(1), "--block -N") : 0;
    const uint64_t n_given = a.partitions.empty() ? 0 : count_value(a.partitions, "-n");
    ExecRequest req;
    // The second argument is what -j 0 stands for: the number given with -n if there is one, 64
    // for a stream, whose number of jobs is not known beforehand, and otherwise the CPU count.
    req.jobs = jobs_value(a.jobs, n_given != 0 ? n_given : (stream ? 64 : cpu_count()));
    // Must come before the product below. Both factors are then at most 65536, so the product is
    // at most 2^32 and cannot overflow.
    if (per_slot_jobs > most_jobs) usage_error("--block -N must be at most -65536");
    // How many parts to cut when no block size is set: -n first, then slots times jobs per slot
    // (-j 8 --block -3 gives 24), then one part per slot.
    const uint64_t n = n_given != 0 ? n_given : per_slot ? req.jobs * per_slot_jobs : req.jobs;
    // A block of 0 tells the planners to cut by count, n, rather than by size. A stream has no
    // size to divide, so it gets 1 MiB when nothing was given.
    const uint64_t block = a.block.empty() || per_slot ? (stream ? uint64_t{1} << 20 : 0)
                                                       : size_value(a.block, "--block");
    // The bound also keeps the round-up in the planners, body + block - 1, inside 64 bits.
    if (block > (uint64_t{1} << 40)) usage_error("--block must be at most 1T");
    const uint64_t header = a.header.empty() ? 0 : count_value(a.header, "--header", true);
    const RecordRule rule = record_rule(a, sub);
    req.keep_order = a.keep_order;
    req.fail_fast = a.fail_fast;
    req.halt_on_error = a.halt_on_error;
    // --halt is turned into the same two flags as the native options and differs from them in
    // halt_status alone. The exclusion check has made sure that neither flag was already set.
    if (const std::optional<bool> now = a.halt.empty() ? std::nullopt : halt_value(a.halt)) {
        (*now ? req.fail_fast : req.halt_on_error) = true;
        req.halt_status = true;
    }
    req.ungroup = a.ungroup;
    req.tag = a.tag;
    req.line_buffer = a.line_buffer;
    req.input_mode = a.cat ? InputMode::cat : a.fifo ? InputMode::fifo : InputMode::standard_input;
    // Set only when given, here and for the timeout and retries below, so that the request's own
    // defaults stand otherwise.
    if (!a.termseq.empty()) req.stop_sequence = stop_sequence_value(a.termseq);
    if (!a.timeout.empty()) req.timeout_seconds = seconds_value(a.timeout);
    if (!a.retries.empty()) {
        // The number counts runs, not repeats: 3 means the first run and at most two more.
        const uint64_t runs = count_value(a.retries, "--retries");
        if (runs > 1000) usage_error("--retries must be at most 1000");
        req.attempts = static_cast<unsigned>(runs);
    }
    req.joblog = a.joblog;
    req.results = a.results;
    req.bar = a.bar;
    req.eta = a.eta;
    req.command = a.command;
    req.input_name = a.file;
    raise_descriptor_limit();

    if (stream) {
        // Opening a file takes the lowest free descriptor, so if standard input was closed at the
        // start, number 0 may belong to something else by now. Reading it would cut the wrong
        // bytes.
        if (stdin_was_closed()) work_error("standard input is closed; nothing to cut");
        req.source = decompressed_stream_jobs(STDIN_FILENO, compression_options(a, sub).format,
                                              rule, block, header);
        req.guard = OutputGuard(STDIN_FILENO);
    } else {
        req.source = plan_file_jobs(a, sub, rule, n, block, header, req.guard, progress);
    }
    // Comes after the planning on purpose: a dry run reports the same bad options and unreadable
    // files as a real one, and prints the jobs that were really planned.
    if (a.dry_run) return print_exec_plan(req);
    return run_exec(req, progress);
}

} // namespace tavrik::cli
