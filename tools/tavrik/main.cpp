// tavrik: cut a file into record-aligned byte ranges from the shell.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tavrik.h"
#include "tavrik/cli_parse.h"

namespace {

struct Options {
    std::string file;
    std::string size_text;
    std::string target_text = "1M";
    std::string delimiter_text;
    std::string pattern_text;
    size_t partitions = 0;
};

[[noreturn]] void die(const std::string& message, int status = 1) {
    std::fprintf(stderr, "tavrik: %s\n", message.c_str());
    std::exit(status);
}

std::string library_error(const char* what) {
    const char* e = tavrik_last_error();
    return std::string(what) + ": " + (e != nullptr ? e : "unknown error");
}

uint64_t size_arg(const std::string& text, const char* name) {
    auto v = tavrik::cli::parse_size(text);
    if (!v) die(std::string("invalid ") + name + " '" + text + "' (use a number with K, M, G...)", 2);
    return *v;
}

// The delimiter bytes from --delimiter (one byte) or --pattern (one or more); newline by default.
std::string delimiter_arg(const Options& o) {
    if (!o.delimiter_text.empty() && !o.pattern_text.empty())
        die("--delimiter and --pattern exclude each other", 2);
    const std::string& raw = !o.pattern_text.empty() ? o.pattern_text : o.delimiter_text;
    if (raw.empty()) return "\n";
    auto bytes = tavrik::cli::unescape(raw);
    if (!bytes) die("invalid escape in delimiter '" + raw + "'", 2);
    if (bytes->empty()) die("the delimiter must not be empty", 2);
    if (!o.delimiter_text.empty() && bytes->size() != 1)
        die("--delimiter takes one byte; use --pattern for several", 2);
    return *bytes;
}

void print_chunks(CEngineHandle* h, size_t count) {
    CChunk first{};
    if (count > 0 && tavrik_get_chunk(h, 0, &first) != 0) die(library_error("get_chunk"));
    std::printf("index\tstart\tend\tlength\n");
    for (size_t i = 0; i < count; ++i) {
        CChunk c;
        if (tavrik_get_chunk(h, i, &c) != 0) die(library_error("get_chunk"));
        const auto start = static_cast<unsigned long long>(c.data - first.data);
        std::printf("%zu\t%llu\t%llu\t%zu\n", i, start, start + c.len, c.len);
    }
}

struct Handle {
    CEngineHandle* h;
    explicit Handle(const std::string& path) : h(tavrik_open(path.c_str())) {
        if (h == nullptr) die(library_error(path.c_str()));
    }
    ~Handle() { tavrik_free(h); }
};

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Cut a file into byte ranges that end on record delimiters."};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::to_string(TAVRIK_VERSION_MAJOR) + "." +
                                          std::to_string(TAVRIK_VERSION_MINOR) + "." +
                                          std::to_string(TAVRIK_VERSION_PATCH));
    Options o;

    auto add_delimiters = [&](CLI::App* sub) {
        sub->add_option("--delimiter", o.delimiter_text, "delimiter byte, e.g. '\\n' or '\\x1e'");
        sub->add_option("--pattern", o.pattern_text, "delimiter pattern, e.g. '\\r\\n'");
    };

    auto* chunks = app.add_subcommand("chunks", "chunks of more than a target size, cut after a delimiter");
    chunks->add_option("file", o.file, "file to cut")->required();
    chunks->add_option("--target", o.target_text, "target chunk size (default 1M)");
    add_delimiters(chunks);

    auto* fixed = app.add_subcommand("fixed", "fixed-size chunks, ignoring delimiters");
    fixed->add_option("file", o.file, "file to cut")->required();
    fixed->add_option("--size", o.size_text, "chunk size")->required();

    auto* partition = app.add_subcommand("partition", "N record-aligned partitions");
    partition->add_option("file", o.file, "file to cut")->required();
    partition->add_option("-n,--partitions", o.partitions, "number of partitions")->required();
    add_delimiters(partition);

    CLI11_PARSE(app, argc, argv);

    if (chunks->parsed()) {
        const uint64_t target = size_arg(o.target_text, "target size");
        const std::string d = delimiter_arg(o);
        Handle h(o.file);
        const size_t n = tavrik_scan_chunks_pattern(
            h.h, target, reinterpret_cast<const uint8_t*>(d.data()), d.size());
        if (n == 0 && tavrik_last_error() != nullptr) die(library_error("scan"));
        print_chunks(h.h, n);
    } else if (fixed->parsed()) {
        const uint64_t size = size_arg(o.size_text, "size");
        Handle h(o.file);
        const size_t n = tavrik_scan_fixed(h.h, size);
        if (n == 0 && tavrik_last_error() != nullptr) die(library_error("scan"));
        print_chunks(h.h, n);
    } else if (partition->parsed()) {
        if (o.partitions == 0) die("-n must be at least 1", 2);
        const std::string d = delimiter_arg(o);
        Handle h(o.file);
        const size_t n = tavrik_partition_records_pattern(
            h.h, o.partitions, reinterpret_cast<const uint8_t*>(d.data()), d.size());
        if (n == 0 && tavrik_last_error() != nullptr) die(library_error("partition"));
        print_chunks(h.h, n);
    }
    return 0;
}
