// exec's scheduler: runs one command per job (a range of a file, or a block of a stream), a few at
// a time, each with its job's bytes on standard input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tavrik/job_source.h"
#include "tavrik/progress.h"

namespace tavrik::cli {

struct ExecRequest {
    std::unique_ptr<JobSource> source;
    std::string input_name; // TAVRIK_FILE: the path, or "-" for standard input
    size_t jobs = 1;
    bool keep_order = false;    // emit outputs in job order instead of completion order
    bool fail_fast = false;     // after a failure start nothing new and stop the running commands
    bool halt_on_error = false; // after a failure start nothing new, let the running ones finish
    bool tag = false;           // prefix every output line with the job's index and a tab
    std::vector<std::string> command; // "{#}" and "{%}" in it become the index and the slot
};

// Exit statuses of exec beside 0, exit_failure and exit_usage.
inline constexpr int exit_command_not_found = 127;
inline constexpr int exit_signal_base = 128; // + the signal number

// Runs the command once per job, at most `jobs` at a time, each in its own process group, and
// streams the job's input into its standard input through a pipe, in bounded pieces. Each
// command's standard output is collected in an unlinked temporary file and copied to ours in one
// piece once it exits, so outputs never interleave; standard error passes straight through. The
// commands see TAVRIK_PARTITION, TAVRIK_START, TAVRIK_END, TAVRIK_FILE, TAVRIK_SLOT and, when the
// number of jobs is known, TAVRIK_COUNT.
//
// SIGINT, SIGTERM and SIGHUP stop it: nothing more starts, the signal is passed on to every
// running command's process group, and once they have all ended the outputs of those that
// exited go out; the status is then 128 + the signal number. A failure of the tool itself
// (no descriptors left, say) also starts nothing more and waits for the running commands.
// Returns the exit status: 0 when every command succeeded, 127 when the command was not found,
// exit_failure otherwise.
int run_exec(ExecRequest& request, Progress& progress);

} // namespace tavrik::cli
