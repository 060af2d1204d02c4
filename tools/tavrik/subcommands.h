// The subcommands. Each one declares its options on the CLI11 app (define) and does its work
// once the command line has been parsed (run); the option text is checked in run, so that every
// mistake gets one clear message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavrik/options.h"
#include "tavrik/progress.h"
#include "tavrik/ranges.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace tavrik::cli {

// Raw option text, shared by every subcommand.
struct Args {
    std::string file;
    std::vector<std::string> files; // count: any number of them
    std::string target = "1M";
    std::string size;
    std::string partitions;
    std::string mode = "pread";
    std::string window = "64K";
    std::string format;
    std::string jobs;
    std::string block;
    std::string header;
    std::string prefix = "x";
    std::string suffix_length;
    std::string lines, line_bytes, bytes; // split -l, -C, -b
    std::string numeric_from;             // split --numeric-suffixes=FROM
    std::string additional_suffix, filter;
    std::string timeout;
    std::string retries;
    std::string termseq;
    std::string joblog;
    std::string results;
    std::string halt; // exec --halt, as GNU parallel spells it
    bool keep_order = false;
    bool fail_fast = false;
    bool halt_on_error = false;
    bool tag = false;
    bool quiet = false;
    bool dry_run = false;
    bool line_buffer = false;
    bool ungroup = false;
    bool cat = false;
    bool fifo = false;
    bool bar = false;
    bool eta = false;
    std::vector<std::string> command; // exec: the words after "--"
    bool command_given = false;
    std::string delimiter_text, pattern_text, pattern_hex_text, quote_text, separator_text;
    std::string escape_text, threads_text;
    bool no_doublequote = false;
    std::string compression = "auto"; // --compression; see compressed_input.h
    std::string index_path;
    bool no_index = false;
    std::string spacing;
};

using Runner = int (*)(const Args&, const CLI::App*, Progress&);

struct Subcommand {
    CLI::App* app;
    Runner run;
};

// Every subcommand, in the order of the help.
std::vector<Subcommand> define_subcommands(CLI::App& app, Args& a);

// Defined in listing_commands.cpp, shared by the subcommands' files.

// The positional FILE argument, required.
void add_file(CLI::App* sub, Args& a, const char* what = "The file to cut");
void add_format(CLI::App* sub, Args& a);
CLI::Option* add_partitions(CLI::App* sub, Args& a, const std::string& description);
// Refuses "-": only some subcommands cut a stream.
void refuse_standard_input(const std::string& file);
// The rule as the options of a JSON report: name and JSON value text.
std::vector<std::pair<std::string, std::string>> rule_options(const RecordRule& rule);
// The length of the longest range.
uint64_t largest(const RangeList& ranges);

// The record rule given by the delimiter options of subcommand sub.
RecordRule record_rule(const Args& a, const CLI::App* sub);
void add_delimiters(CLI::App* sub, Args& a);
// --threads, for the subcommands that read the whole file for a quote-aware rule.
void add_threads(CLI::App* sub, Args& a);
void add_quiet(CLI::App* sub, Args& a);
CLI::App* define_exec(CLI::App& app, Args& a);
int run_exec_command(const Args& a, const CLI::App* sub, Progress& progress);
CLI::App* define_index(CLI::App& app, Args& a);
int run_index_command(const Args& a, const CLI::App* sub, Progress& progress);
CLI::App* define_count(CLI::App& app, Args& a);
int run_count(const Args& a, const CLI::App* sub, Progress& progress);
CLI::App* define_split(CLI::App& app, Args& a);
int run_split(const Args& a, const CLI::App* sub, Progress& progress);

// "N partitions, not the M asked for: ..." on stderr unless --quiet.
void note_fewer(const Args& a, uint64_t asked, size_t got, uint64_t file_size,
                uint64_t largest_range);

} // namespace tavrik::cli
