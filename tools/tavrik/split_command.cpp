// split: record-aligned pieces of a file written to numbered files.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "tavrik.h"
#include "tavrik/byte_pump.h"
#include "tavrik/compressed_input.h"
#include "tavrik/errors.h"
#include "tavrik/options.h"
#include "tavrik/ranges.h"
#include "tavrik/subcommands.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

CLI::App* define_split(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("split", "Write N record-aligned pieces of a file to files "
                                            "PREFIX00, PREFIX01, ... (as split -d names them)");
    add_file(sub, a);
    add_partitions(sub, a, "Number of pieces")->required();
    sub->add_option("--prefix", a.prefix, "Start of every piece's name (default x)")
        ->type_name("PREFIX");
    sub->add_option("--suffix-length", a.suffix_length,
                    "Digits of the piece number (default 2, more when needed)")
        ->type_name("K");
    add_delimiters(sub, a);
    add_threads(sub, a);
    add_compression(sub, a);
    add_quiet(sub, a);
    sub->footer("Examples:\n  tavrik split big.log -n 8 --prefix part-\n"
                "  tavrik split export.csv -n 4 --quote '\"' --prefix export- --suffix-length 3");
    return sub;
}

int run_split(const Args& a, const CLI::App* sub, Progress& progress) {
    refuse_standard_input(a.file);
    const uint64_t n = count_value(a.partitions, "-n");
    const RecordRule rule = record_rule(a, sub);
    size_t digits = 2;
    while (digits < 20 && n > 1 && std::to_string(n - 1).size() > digits)
        ++digits;
    if (!a.suffix_length.empty()) {
        digits = count_value(a.suffix_length, "--suffix-length");
        if (digits > 20) usage_error("--suffix-length must be at most 20");
        if (n > 1 && std::to_string(n - 1).size() > digits)
            usage_error("--suffix-length " + a.suffix_length + " is too short for " +
                        std::to_string(n) + " pieces");
    }
    if (const auto compressed = CompressedFile::open(a.file, compression_options(a, sub), progress))
        return split_compressed(
            *compressed, n, rule, a.prefix, digits,
            [&](size_t got, uint64_t size, uint64_t most) { note_fewer(a, n, got, size, most); });
    const UniqueFd file = open_input(a.file);
    const RangeList ranges = plan_ranges(file.get(), a.file, n, rule, TAVRIK_SOURCE_PREAD, 65536);
    note_fewer(a, n, ranges.ranges.size(), ranges.file_size(), largest(ranges));
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    for (size_t i = 0; i < ranges.ranges.size(); ++i) {
        std::string number = std::to_string(i);
        number.insert(0, digits - std::min(digits, number.size()), '0');
        const std::string name = a.prefix + number;
        const UniqueFd out(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!out) work_error("cannot create " + name + ": " + std::strerror(errno));
        BytePump pump(file.get(), ranges.ranges[i].start, ranges.ranges[i].end);
        switch (pump.pump(out.get(), true)) {
        case BytePump::Outcome::done:
            break;
        case BytePump::Outcome::source_ended:
            work_error(a.file + ": the file ended early");
        default:
            work_error("writing " + name + ": " + std::strerror(pump.error()));
        }
    }
    return 0;
}

} // namespace tavrik::cli
