// The subcommands. Each one declares its options on the CLI11 app (define) and does its work
// once the command line has been parsed (run); the option text is checked in run, so that every
// mistake gets one clear message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrik/options.h"
#include "tavrik/progress.h"

namespace CLI {
class App;
}

namespace tavrik::cli {

// Raw option text, shared by every subcommand.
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
    std::string prefix = "x";
    std::string suffix_length;
    std::string timeout;
    std::string retries;
    std::string termseq;
    std::string joblog;
    std::string results;
    bool keep_order = false;
    bool fail_fast = false;
    bool halt_on_error = false;
    bool tag = false;
    bool quiet = false;
    bool dry_run = false;
    bool line_buffer = false;
    bool cat = false;
    bool fifo = false;
    bool bar = false;
    bool eta = false;
    std::vector<std::string> command; // exec: the words after "--"
    bool command_given = false;
    std::string delimiter_text, pattern_text, pattern_hex_text, quote_text, separator_text;
    std::string escape_text, threads_text;
    bool no_doublequote = false;
};

using Runner = int (*)(const Args&, const CLI::App*, Progress&);

struct Subcommand {
    CLI::App* app;
    Runner run;
};

// Every subcommand, in the order of the help.
std::vector<Subcommand> define_subcommands(CLI::App& app, Args& a);

// Defined in listing_commands.cpp, used by exec_command.cpp too.

// The record rule given by the delimiter options of subcommand sub.
RecordRule record_rule(const Args& a, const CLI::App* sub);
void add_delimiters(CLI::App* sub, Args& a);
// --threads, for the subcommands that read the whole file for a quote-aware rule.
void add_threads(CLI::App* sub, Args& a);
void add_quiet(CLI::App* sub, Args& a);
CLI::App* define_exec(CLI::App& app, Args& a);
int run_exec_command(const Args& a, const CLI::App* sub, Progress& progress);

// "N partitions, not the M asked for: ..." on stderr unless --quiet.
void note_fewer(const Args& a, uint64_t asked, size_t got, uint64_t file_size,
                uint64_t largest_range);

} // namespace tavrik::cli
