// The index subcommand: builds the index of a compressed file (or finds it in the cache folder or
// at --index PATH) and shows what it holds and where it is kept.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "tavrik/compressed_input.h"
#include "tavrik/errors.h"
#include "tavrik/human_numbers.h"
#include "tavrik/output.h"
#include "tavrik/subcommands.h"

namespace tavrik::cli {

namespace {

// The word appears in every output format. A value outside the four known ones prints as "unknown"
// and does not stop the command.
const char* structure_name(uint32_t structure) {
    switch (structure) {
    case TAVRIK_STRUCTURE_CHECKPOINTS:
        return "checkpoints";
    case TAVRIK_STRUCTURE_BLOCKS:
        return "blocks";
    case TAVRIK_STRUCTURE_MEMBERS:
        return "members";
    case TAVRIK_STRUCTURE_SINGLE:
        return "single";
    default:
        return "unknown";
    }
}

// Only the table prints this text, in parentheses after the name from structure_name. An
// unrecognised value gives empty text, so that row would end in "unknown ()".
const char* structure_meaning(uint32_t structure) {
    switch (structure) {
    case TAVRIK_STRUCTURE_CHECKPOINTS:
        return "decoded once; a checkpoint with its window every spacing bytes";
    case TAVRIK_STRUCTURE_BLOCKS:
        return "the format's own blocks";
    case TAVRIK_STRUCTURE_MEMBERS:
        return "members or frames, each decoded alone";
    case TAVRIK_STRUCTURE_SINGLE:
        return "one start point: the data is read as one partition";
    default:
        return "";
    }
}

} // namespace

// CLI11 stores references to the fields of a and fills them while it parses, so a must outlive the
// parse of app. The spacing stays text here: an empty string later tells run_index_command that
// the option was not given.
CLI::App* define_index(CLI::App& app, Args& a) {
    auto* sub = app.add_subcommand("index", "Build the index of a compressed file (where its "
                                            "decompression can start) and show what it holds");
    sub->add_option("file", a.file, "The compressed file")->required()->type_name("FILE");
    sub->add_option(
           "--spacing", a.spacing,
           "Decompressed bytes between checkpoints of a gzip file (default 8M, at least 64K)")
        ->type_name("SIZE");
    sub->add_option("--compression", a.compression,
                    "gzip, bz2, xz, zstd or auto (default: by the file's first bytes)")
        ->check(CLI::IsMember({"gzip", "bz2", "xz", "zstd", "auto"}))
        ->type_name("NAME");
    sub->add_option("--index", a.index_path,
                    "Read the index from PATH, or build it and write it there (default: the "
                    "cache folder)")
        ->type_name("PATH");
    sub->add_flag("--no-index", a.no_index, "Build the index and keep it nowhere");
    add_threads(sub, a);
    sub->add_option("--format", a.format,
                    "Output: table (default on a terminal), tsv (default otherwise) or json")
        ->check(CLI::IsMember({"table", "tsv", "json"}));
    sub->footer("The index is kept in $XDG_CACHE_HOME/tavrik (else ~/.cache/tavrik), at most 1 GiB "
                "of\nindexes (the least recently used go first; $TAVRIK_INDEX_CACHE_SIZE sets "
                "the limit),\nunless --index or --no-index says otherwise. count, plan, exec and "
                "split find it there.\n\nExamples:\n  tavrik index big.log.gz\n"
                "  tavrik index export.csv.gz --index export.csv.gz.tavrik-index");
    return sub;
}

int run_index_command(const Args& a, const CLI::App* sub, Progress& progress) {
    // Refused before anything is opened. Only the exact text "-" is caught, so a file of that name
    // can still be given as "./-".
    if (a.file == "-") usage_error("'-' (standard input) is a stream; only a file has an index");
    CompressionOptions options = compression_options(a, sub);
    // Parsed only when given; otherwise the spacing that compression_options chose stays in force.
    if (!a.spacing.empty()) options.spacing = size_value(a.spacing, "--spacing");
    const auto file = CompressedFile::open(a.file, options, progress);
    // The lines below dereference file, so this relies on work_error not returning.
    if (!file) work_error(a.file + " is not compressed; it needs no index");
    const tavrik_index_info info = file->info();
    const std::string stored = file->stored_at().empty() ? "nowhere" : file->stored_at();
    // The tsv and json outputs both walk these rows, so the names are their keys and the order
    // here is their order. Sizes and counts are plain decimal digits, which lets json print them
    // unquoted; the table formats its own text from info instead.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"file", a.file},
        {"format", format_name(info.format)},
        {"structure", structure_name(info.structure)},
        {"compressed_size", std::to_string(info.compressed_size)},
        {"decompressed_size", std::to_string(info.decompressed_size)},
        {"start_points", std::to_string(info.start_points)},
        {"spacing", std::to_string(info.spacing)},
        {"index_size", std::to_string(info.saved_size)},
        {"stored_at", stored},
        {"origin", file->origin()},
    };
    switch (choose_format(a.format, stdout)) {
    case Format::table: {
        // Empty data would divide by zero, so its share is set to 0. Otherwise an index of
        // 1,000,000 bytes for 200,000,000 decompressed bytes gives 0.5, printed as 0.500%.
        const double share = info.decompressed_size == 0
                                 ? 0.0
                                 : 100.0 * static_cast<double>(info.saved_size) /
                                       static_cast<double>(info.decompressed_size);
        std::printf("file               %s\n", a.file.c_str());
        std::printf("format             %s\n", format_name(info.format));
        std::printf("structure          %s (%s)\n", structure_name(info.structure),
                    structure_meaning(info.structure));
        std::printf("compressed size    %s\n", human_size(info.compressed_size).c_str());
        std::printf("decompressed size  %s\n", human_size(info.decompressed_size).c_str());
        std::printf("start points       %s\n", group_thousands(info.start_points).c_str());
        // The table leaves the spacing out for other structures, while the tsv and json rows carry
        // it for every structure.
        if (info.structure == TAVRIK_STRUCTURE_CHECKPOINTS)
            std::printf("spacing            %s\n", human_size(info.spacing).c_str());
        std::printf("index size         %s (%.3f%% of the decompressed size)\n",
                    human_size(info.saved_size).c_str(), share);
        std::printf("stored at          %s (%s)\n", stored.c_str(), file->origin().c_str());
        break;
    }
    case Format::tsv:
        for (const auto& [name, value] : rows)
            std::printf("%s\t%s\n", name.c_str(), value.c_str());
        break;
    case Format::json: {
        // No comma follows the command here, because each row below writes its own comma first;
        // the last row then needs no special case.
        std::printf("{\n  \"format\": %d,\n  \"command\": \"index\"", json_format_version);
        for (const auto& [name, value] : rows) {
            // The suffix covers compressed_size, decompressed_size and index_size. A new numeric
            // row whose name fits none of these tests would come out as a quoted string.
            const bool number =
                name.ends_with("_size") || name == "start_points" || name == "spacing";
            // The key "format" already holds the version number of the json layout, so the row of
            // that name goes out as "compression" to keep the keys distinct.
            std::printf(",\n  \"%s\": %s", name == "format" ? "compression" : name.c_str(),
                        number ? value.c_str() : json_string(value).c_str());
        }
        std::printf("\n}\n");
        break;
    }
    }
    // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
    // that failed earlier, which a later successful flush would not report.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) work_error("cannot write the output");
    return 0;
}

} // namespace tavrik::cli
