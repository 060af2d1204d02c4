// split: the pieces of a file or stream written to numbered files, or piped to a command, as
// coreutils' split does, but cut only between records.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrik.h"
#include "tavrik/compressed_input.h"
#include "tavrik/errors.h"
#include "tavrik/human_numbers.h"
#include "tavrik/job_source.h"
#include "tavrik/options.h"
#include "tavrik/output_guard.h"
#include "tavrik/piece_names.h"
#include "tavrik/piece_output.h"
#include "tavrik/ranges.h"
#include "tavrik/split_stream.h"
#include "tavrik/subcommands.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

namespace {

__extension__ using wide = unsigned __int128;

// Ends the tool when the file open on fd is no longer the one of `before` (see FileIdentity).
void check_unchanged(int fd, const std::string& path, const FileIdentity& before) {
    if (const std::string why = what_changed(before, identity_of(fd), "split"); !why.empty())
        work_error(path + ": " + why + "; the pieces are removed");
}

// The n pieces, given a plan of fewer ranges: empty pieces stand where split -n l/N leaves
// them, after the piece whose last record holds the cut points that fell inside it. A range goes
// to the piece numbered by how many of the plan's cut targets (k * span / n, k = 1 .. n - 1) lie
// at or before its start, as split numbers its chunks; no two ranges share a piece.
std::vector<ByteRange> spread(const std::vector<ByteRange>& ranges, uint64_t from, uint64_t size,
                              uint64_t n) {
    std::vector<ByteRange> out(static_cast<size_t>(n), ByteRange{size, size});
    const uint64_t span = size - from;
    size_t slot = 0;
    for (size_t j = 0; j < ranges.size(); ++j) {
        size_t want = slot;
        if (j > 0 && span > 0) {
            // Cut targets k * span / n (k = 1 .. n - 1) at or before the range's start.
            const wide p = ranges[j].start - from;
            const auto targets = static_cast<uint64_t>(((p + 1) * n - 1) / span);
            want = std::max<size_t>(slot, static_cast<size_t>(std::min(targets, n - 1)));
        }
        // Every later range keeps a piece of its own.
        slot = std::min<size_t>(want, static_cast<size_t>(n) - (ranges.size() - j));
        out[slot] = ranges[j];
        ++slot;
    }
    // Empty pieces start where the piece before them ends.
    uint64_t at = from;
    for (ByteRange& r : out) {
        if (r.start == r.end) r.start = r.end = at;
        at = r.end;
    }
    return out;
}

// The header's bytes: [0, end) of the regular file fd.
std::string read_header(int fd, const std::string& path, uint64_t end) {
    std::string header(static_cast<size_t>(end), '\0');
    for (size_t done = 0; done < header.size();) {
        const ssize_t r =
            ::pread(fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) work_error("cannot read " + path + ": " + std::strerror(errno));
        if (r == 0) work_error(path + ": the file ended early");
        done += static_cast<size_t>(r);
    }
    return header;
}

// Writes n pieces by plan (the ranges after the header, which ends at `from`), each to the next
// name, each starting with the header; write_range(start, end) writes a range of the input.
void write_planned(const RangeList& plan, uint64_t from, uint64_t size, uint64_t n,
                   const std::string& header, const std::vector<std::string>& names,
                   PieceOutput& out, bool quiet,
                   const std::function<void(uint64_t, uint64_t)>& write_range) {
    const std::vector<ByteRange> pieces = spread(plan.ranges, from, size, n);
    const size_t empty = static_cast<size_t>(n) - plan.ranges.size();
    if (!quiet && empty > 0 && size > from)
        std::fprintf(stderr,
                     "tavrik: %zu of the %llu pieces are empty: cut points fell inside the same "
                     "records (the largest piece holds %s)\n",
                     empty, static_cast<unsigned long long>(n), human_size(largest(plan)).c_str());
    for (size_t i = 0; i < pieces.size(); ++i) {
        out.begin(names[i]);
        if (!header.empty()) out.write(header.data(), header.size());
        if (pieces[i].start < pieces[i].end) write_range(pieces[i].start, pieces[i].end);
        out.end();
    }
}

// The bytes of a compressed file decompressed, from its first to its last.
ReadSome read_decompressed(const CompressedFile& file) {
    auto reader = std::make_shared<RangeReader>(file.reader(0, file.info().decompressed_size));
    return [reader](char* buffer, size_t capacity) {
        return reader->read(reinterpret_cast<uint8_t*>(buffer), capacity);
    };
}

// -n N, or l/N as coreutils spells it.
uint64_t pieces_value(const std::string& text) {
    return count_value(text.starts_with("l/") ? text.substr(2) : text, "-n");
}

} // namespace

CLI::App* define_split(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand(
        "split", "Write record-aligned pieces of a file or stream to files PREFIX00, PREFIX01, ... "
                 "(as split -d names them), or pipe each to a command");
    sub->add_option("file", a.file, "The file to cut, or - for standard input")
        ->required()
        ->type_name("FILE");
    add_partitions(sub, a, "N pieces of about equal size (also l/N); needs a file")->type_name("N");
    sub->add_option("-l,--lines", a.lines, "N records per piece (CSV records with --quote)")
        ->type_name("N");
    sub->add_option("-C,--line-bytes", a.line_bytes,
                    "Pieces of at most SIZE bytes of whole records; a longer record is a piece "
                    "of its own")
        ->type_name("SIZE");
    sub->add_option("-b,--bytes", a.bytes, "Pieces of exactly SIZE bytes: cuts records")
        ->type_name("SIZE");
    sub->add_option("--header", a.header,
                    "The first N records start every piece and are not counted by -l, -C or -b")
        ->type_name("N");
    sub->add_option("--prefix", a.prefix, "Start of every piece's name (default x)")
        ->type_name("PREFIX");
    sub->add_option("-a,--suffix-length", a.suffix_length,
                    "Digits of the piece number (default 2, more when needed)")
        ->type_name("K");
    sub->add_flag("-d,--numeric-suffixes", a.numeric_from,
                  "Numbers in the names (always); --numeric-suffixes=FROM counts from FROM");
    sub->add_option("--additional-suffix", a.additional_suffix,
                    "End of every piece's name, e.g. .csv")
        ->type_name("SUFFIX");
    sub->add_option("--filter", a.filter,
                    "Pipe each piece to sh -c COMMAND, with $FILE its name, instead of writing it")
        ->type_name("COMMAND");
    sub->add_option("-j,--jobs", a.jobs, "With --filter: commands running at once (default 1)")
        ->type_name("N");
    add_delimiters(sub, a);
    add_threads(sub, a);
    add_compression(sub, a);
    add_quiet(sub, a);
    sub->footer("Without -n, -l, -C or -b, pieces hold 1000 records each.\n\nExamples:\n"
                "  tavrik split big.log -n 8 --prefix part-\n"
                "  tavrik split export.csv -l 100000 --quote '\"' --header 1 "
                "--additional-suffix .csv\n"
                "  zcat big.log.gz | tavrik split - -C 64M --filter 'gzip > $FILE.gz'");
    return sub;
}

int run_split(const Args& a, const CLI::App* sub, Progress& progress) {
    const bool by_count = sub->count("-n") > 0;
    const int ways =
        by_count + (sub->count("-l") > 0) + (sub->count("-C") > 0) + (sub->count("-b") > 0);
    if (ways > 1) usage_error("-n, -l, -C and -b exclude each other");
    StreamSplit how;
    uint64_t n = 0;
    if (by_count) n = pieces_value(a.partitions);
    if (sub->count("-l") > 0) how.amount = count_value(a.lines, "-l");
    if (sub->count("-C") > 0)
        how.unit = PieceUnit::record_bytes, how.amount = size_value(a.line_bytes, "-C");
    if (sub->count("-b") > 0) how.unit = PieceUnit::bytes, how.amount = size_value(a.bytes, "-b");
    if (!a.header.empty()) how.header_records = count_value(a.header, "--header", true);
    const RecordRule rule = record_rule(a, sub);

    // The names: numbered from FROM, wide enough for n pieces when n is known.
    uint64_t first = 0;
    const bool from_given = !a.numeric_from.empty() && a.numeric_from != "true";
    if (from_given) first = count_value(a.numeric_from, "--numeric-suffixes", true);
    if (a.additional_suffix.find('/') != std::string::npos)
        usage_error("--additional-suffix: '" + a.additional_suffix +
                    "' contains a directory separator");
    const bool digits_given = !a.suffix_length.empty();
    size_t digits = 2;
    if (digits_given) {
        digits = count_value(a.suffix_length, "--suffix-length");
        if (digits > 20) usage_error("--suffix-length must be at most 20");
    }
    const uint64_t highest = by_count ? first + (n - 1) : first;
    if (highest < first) usage_error("--numeric-suffixes: " + a.numeric_from + " is too large");
    if (!digits_given)
        digits = std::max(digits, digit_count(highest));
    else if (digit_count(highest) > digits)
        usage_error(by_count ? "--suffix-length " + a.suffix_length + " is too short for " +
                                   std::to_string(n) + " pieces"
                             : "--suffix-length " + a.suffix_length + " is too short for " +
                                   "--numeric-suffixes=" + a.numeric_from);
    PieceNames names(a.prefix, digits, first, !digits_given && !from_given && !by_count,
                     a.additional_suffix);

    size_t jobs = 1;
    if (!a.jobs.empty()) {
        if (a.filter.empty()) usage_error("-j works only with --filter");
        jobs = count_value(a.jobs, "-j");
        if (jobs > 1024) usage_error("-j must be at most 1024 with --filter");
    }

    const bool standard_input = a.file == "-";
    std::unique_ptr<CompressedFile> compressed;
    if (!standard_input)
        compressed = CompressedFile::open(a.file, compression_options(a, sub), progress);
    UniqueFd opened;
    if (!standard_input && !compressed) opened = open_input(a.file);
    const int fd = standard_input ? STDIN_FILENO : compressed ? compressed->fd() : opened.get();
    const std::string input = standard_input ? "standard input" : a.file;
    struct stat st {};
    if (::fstat(fd, &st) != 0) work_error("cannot read " + input + ": " + std::strerror(errno));
    const bool regular = S_ISREG(st.st_mode);
    // Only a regular file is read by path (as by every command); a stream comes as "-".
    if (!standard_input && !regular) require_regular_file(fd, a.file);
    if (by_count && !regular)
        work_error("-n: " + input + ": cannot determine file size (use -l, -C or -b for a stream)");
    if (by_count && compressed && how.header_records > 0)
        usage_error("--header with -n reads a file as it is; use -l, -C or -b for a compressed "
                    "file");
    const FileIdentity before = identity_of(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    const OutputGuard guard(fd);
    std::unique_ptr<PieceOutput> out =
        a.filter.empty() ? piece_files(guard) : piece_filters(a.filter, jobs);
    if (by_count) {
        std::vector<std::string> all;
        for (uint64_t i = 0; i < n; ++i)
            all.push_back(names.next());
        // Before anything is opened: an open for writing would already destroy the input.
        if (a.filter.empty())
            for (const std::string& name : all)
                guard.check(name);
        if (compressed) {
            const RangeList plan = compressed->plan(n, rule);
            std::vector<char> buffer(size_t{1} << 18);
            write_planned(plan, 0, plan.file_size(), n, {}, all, *out, a.quiet,
                          [&](uint64_t start, uint64_t end) {
                              RangeReader reader = compressed->reader(start, end);
                              auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
                              while (const size_t got = reader.read(bytes, buffer.size()))
                                  out->write(buffer.data(), got);
                          });
        } else {
            const auto size = static_cast<uint64_t>(st.st_size);
            uint64_t from = 0, found = 0;
            if (how.header_records > 0)
                from = header_end(fd, input, rule, how.header_records, found);
            const RangeList plan =
                how.header_records > 0
                    ? plan_ranges_after(fd, input, from, size, n, rule)
                    : plan_ranges(fd, input, n, rule, TAVRIK_SOURCE_PREAD, 65536);
            write_planned(
                plan, from, size, n, read_header(fd, input, from), all, *out, a.quiet,
                [&](uint64_t start, uint64_t end) { out->write_range(fd, start, end, input); });
        }
    } else {
        const uint32_t format = compression_options(a, sub).format;
        split_stream(compressed ? read_decompressed(*compressed)
                     : standard_input && format != TAVRIK_FORMAT_NONE
                         ? decompressed_stream_reader(fd, input, format)
                         : read_descriptor(fd, input),
                     input, rule, how, names, *out);
    }
    out->finish();
    if (regular) check_unchanged(fd, input, before);
    out->keep();
    return 0;
}

} // namespace tavrik::cli
