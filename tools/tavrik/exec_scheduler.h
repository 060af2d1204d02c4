// exec's scheduler: runs one command per job (a range of a file, or a block of a stream), a few at
// a time, each with its job's bytes on standard input (or in a file or FIFO named by {}).
#pragma once

#include <csignal>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tavrik/job_source.h"
#include "tavrik/output_guard.h"
#include "tavrik/progress.h"

namespace tavrik::cli {

// One step of the sequence that stops a command: send the signal, then give it wait_ms to end.
struct StopStep {
    int signal = SIGTERM;
    unsigned wait_ms = 0;
};

// GNU parallel's --termseq default: TERM,200,TERM,100,TERM,50,KILL,25.
std::vector<StopStep> default_stop_sequence();

// How a command gets its job's bytes.
enum class InputMode {
    standard_input, // a pipe on its standard input
    cat,            // a temporary file whose path replaces {} (--cat)
    fifo,           // a named pipe whose path replaces {} (--fifo)
};

struct ExecRequest {
    std::unique_ptr<JobSource> source;
    std::string input_name; // TAVRIK_FILE: the path, or "-" for standard input
    size_t jobs = 1;
    bool keep_order = false;    // emit outputs in job order instead of completion order
    bool fail_fast = false;     // after a failure start nothing new and stop the running commands
    bool halt_on_error = false; // after a failure start nothing new, let the running ones finish
    bool tag = false;           // prefix every output line with the job number and a tab
    bool line_buffer = false;   // pass output on line by line as it comes
    bool ungroup = false;       // commands write to our standard output directly (-u)
    bool halt_status = false;   // exit with the first failed job's status (--halt), as parallel
    InputMode input_mode = InputMode::standard_input;
    std::vector<StopStep> stop_sequence = default_stop_sequence();
    double timeout_seconds = 0;    // stop a command that runs longer; 0: never
    unsigned attempts = 1;         // runs of a failing job before it counts as failed (--retries)
    std::string joblog;            // a log line per run, in GNU parallel's --joblog layout
    std::string results;           // DIR/<job number>/stdout and stderr of every job
    OutputGuard guard;             // the joblog and the results must not be the input
    bool bar = false, eta = false; // progress line with a bar / an estimate of the time left
    std::vector<std::string> command; // {#}, {%} and {} in it become the job number, the slot
                                      // and (with --cat or --fifo) the input's path
};

// Exit statuses of exec beside 0 and exit_usage.
inline constexpr int exit_most_failed = 101; // the number of failed jobs, up to this
inline constexpr int exit_cannot_execute = 126;
inline constexpr int exit_command_not_found = 127;
inline constexpr int exit_signal_base = 128; // + the signal number

// Runs the command once per job, at most `jobs` at a time, each in its own process group, and
// streams the job's input into it in bounded pieces. Each command's standard output is collected
// in a temporary file and copied to ours in one piece once it exits, so outputs never
// interleave (with line_buffer: whole lines as they come; with ungroup it writes to ours
// directly); standard error passes straight through (with results: as each job ends, and both
// are copied into DIR/N). Jobs are numbered from 1 ({#}, --tag, the joblog); TAVRIK_PARTITION
// counts from 0.
//
// SIGINT, SIGTERM and SIGHUP stop it: nothing more starts, the signal is passed on to every
// running command's process group at once, then the stop sequence follows (TERM, a grace
// period, ..., KILL), and once they have all ended the outputs of those that completed go out,
// unless the reader of our output has not taken them by the end of the sequence. The status is
// then 128 + the signal number. Running short of descriptors runs fewer commands at once; another
// failure of the tool itself starts nothing more and waits for the running commands.
// Returns the exit status: 0 when every job succeeded, else 126 or 127 when the command cannot be
// run or found, else the number of failed jobs up to 101 (with halt_status: the first failed
// job's own status, 128 + N for signal N), else 1 when the tool itself failed (a joblog or a
// results file that could not be written, say).
int run_exec(ExecRequest& request, Progress& progress);

// Prints what run_exec would run, one shell-quoted line per job with its TAVRIK_ variables,
// and runs nothing (--dry-run).
int print_exec_plan(ExecRequest& request);

} // namespace tavrik::cli
