// count: the number of records of files or of standard input, a wc -l that knows CSV records.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrik/compressed_input.h"
#include "tavrik/errors.h"
#include "tavrik/output.h"
#include "tavrik/ranges.h"
#include "tavrik/subcommands.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

namespace {

// Files at least this big get a progress line (on a terminal).
constexpr uint64_t large_file_bytes = uint64_t{256} << 20;

// The records of one file ("-": standard input) and its size (0 for a stream).
CountReport count_one(const Args& a, const std::string& file, const CLI::App* sub,
                      const RecordRule& rule, Progress& progress) {
    Args one = a;
    one.file = file;
    if (const auto records = count_compressed(one, sub, rule, progress))
        return CountReport{file, rule_options(rule), records->second, records->first};
    // Counted and sized through one descriptor, so both describe the same file.
    const UniqueFd fd = open_input(file);
    struct stat st {};
    const uint64_t size =
        ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    Progress quiet(false);
    uint64_t records = 0;
    {
        Ticker ticker(size >= large_file_bytes ? progress : quiet, "count: reading " + file);
        records = count_records(fd.get(), file, rule);
    }
    progress.clear();
    return CountReport{file, rule_options(rule), size, records};
}

// wc's width for the numbers of several files: the digits of their sizes added up, and at least
// 7 when one of them is not a regular file.
int number_width(const std::vector<std::string>& files) {
    uint64_t total = 0;
    int least = 1;
    for (const std::string& f : files) {
        struct stat st {};
        const int r = f == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(f.c_str(), &st);
        if (r != 0) continue;
        if (S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
        else
            least = 7;
    }
    return std::max(least, static_cast<int>(std::to_string(total).size()));
}

} // namespace

CLI::App* define_count(CLI::App& app, Args& a) {
    auto* sub =
        app.add_subcommand("count", "The number of records: a wc -l that knows CSV records");
    sub->add_option("file", a.files, "The files to count; - or none for standard input")
        ->type_name("FILE");
    sub->add_option("--header", a.header, "Leave out the first N records of each file")
        ->type_name("N");
    add_delimiters(sub, a);
    add_threads(sub, a);
    add_compression(sub, a);
    add_format(sub, a);
    sub->footer("Unlike wc -l, a last record without its newline counts, and with --quote a "
                "newline inside a\nquoted field does not; a CSV header is a record too (leave it "
                "out with --header 1).\nInto a pipe (tsv) the number of one file comes alone; "
                "several files get a line each\nand a total, as wc -l writes them.\n\n"
                "Examples:\n  tavrik count export.csv --quote '\"' --header 1\n"
                "  rows=$(tavrik count big.log)\n  zcat big.log.gz | tavrik count");
    return sub;
}

int run_count(const Args& a, const CLI::App* sub, Progress& progress) {
    const RecordRule rule = record_rule(a, sub);
    const uint64_t header = a.header.empty() ? 0 : count_value(a.header, "--header", true);
    const std::vector<std::string> files =
        a.files.empty() ? std::vector<std::string>{"-"} : a.files;
    const Format format = choose_format(a.format, stdout);
    auto without_header = [&](CountReport r) {
        r.records -= std::min(r.records, header);
        return r;
    };
    if (files.size() > 1 && !a.index_path.empty())
        usage_error("--index names the index of one file; count several with the cache folder or "
                    "--no-index");
    if (files.size() == 1) {
        write_count(stdout, format, without_header(count_one(a, files[0], sub, rule, progress)));
        return 0;
    }
    // As wc: a file that cannot be counted is reported, and the others still are.
    std::vector<CountReport> reports;
    int status = 0;
    for (const std::string& f : files) {
        try {
            reports.push_back(without_header(count_one(a, f, sub, rule, progress)));
        } catch (const CliError& e) {
            if (e.status == exit_usage) throw;
            std::fprintf(stderr, "tavrik: %s\n", e.what());
            status = exit_failure;
        }
    }
    if (!reports.empty()) write_counts(stdout, format, reports, number_width(files));
    return status;
}

} // namespace tavrik::cli
