// count: the number of records of a file, a wc -l that knows CSV records.
#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include "tavrik/compressed_input.h"
#include "tavrik/output.h"
#include "tavrik/ranges.h"
#include "tavrik/subcommands.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

namespace {

// Files at least this big get a progress line (on a terminal).
constexpr uint64_t large_file_bytes = uint64_t{256} << 20;

} // namespace

CLI::App* define_count(CLI::App& app, Args& a) {
    auto* sub =
        app.add_subcommand("count", "The number of records: a wc -l that knows CSV records");
    add_file(sub, a, "The file to count, or - for standard input");
    add_delimiters(sub, a);
    add_threads(sub, a);
    add_compression(sub, a);
    add_format(sub, a);
    sub->footer("Unlike wc -l, a last record without its newline counts, and with --quote a "
                "newline inside a\nquoted field does not. Into a pipe (tsv) the number comes "
                "alone.\n\nExamples:\n  tavrik count export.csv --quote '\"'\n"
                "  rows=$(tavrik count big.log)");
    return sub;
}

int run_count(const Args& a, const CLI::App* sub, Progress& progress) {
    const RecordRule rule = record_rule(a, sub);
    if (const auto records = count_compressed(a, sub, rule, progress)) {
        write_count(stdout, choose_format(a.format, stdout),
                    CountReport{a.file, rule_options(rule), records->second, records->first});
        return 0;
    }
    // Counted and sized through one descriptor, so both describe the same file.
    const UniqueFd file = open_input(a.file);
    struct stat st {};
    const uint64_t size = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)
                              ? static_cast<uint64_t>(st.st_size)
                              : 0;
    Progress quiet(false);
    uint64_t records = 0;
    {
        Ticker ticker(size >= large_file_bytes ? progress : quiet, "count: reading " + a.file);
        records = count_records(file.get(), a.file, rule);
    }
    progress.clear();
    write_count(stdout, choose_format(a.format, stdout),
                CountReport{a.file, rule_options(rule), size, records});
    return 0;
}

} // namespace tavrik::cli
