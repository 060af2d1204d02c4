// Starting the commands that exec runs, and the descriptors they are wired to.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tavrik/unique_fd.h"

namespace tavrik::cli {

// Our environment without the TAVRIK_ variables that every command gets afresh for its own job
// (TAVRIK_PARTITION, TAVRIK_START, TAVRIK_END, TAVRIK_FILE, TAVRIK_SLOT, TAVRIK_COUNT).
std::vector<std::string> environment_without_job();

// Starts argv[0] (looked up in PATH, never through a shell) in a process group of its own, with
// its standard input and output on the given descriptors (and standard error on stderr_fd
// unless it is -1), SIGPIPE at its default action and no
// blocked signals, whatever the tool itself has set. Its own group keeps a terminal's Ctrl-C
// from reaching it directly: the tool passes stop signals on itself, to the whole group, so
// that a pipeline run through sh -c stops too. Returns 0 and sets pid, or returns posix_spawn's
// error number.
// With own_group false it stays in ours, so that a terminal's Ctrl-C stops it with the tool (as
// split's filters stop with split).
int spawn_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int stdin_fd, int stdout_fd, int stderr_fd, pid_t& pid, bool own_group = true);

// A descriptor that turns readable when pid exits; none on kernels without pidfd_open.
UniqueFd open_pidfd(pid_t pid);

// A pipe for a command's standard input. Our write end is non-blocking and asked to hold 1 MiB
// (best effort); the command reads its end the ordinary, blocking way.
struct InputPipe {
    UniqueFd read_end;
    UniqueFd write_end;
};
InputPipe input_pipe();

// An unlinked file in $TMPDIR (or /tmp) that vanishes when its descriptor closes; it collects a
// command's standard output.
UniqueFd temporary_file();

// A pipe whose read end (ours) is non-blocking: a command's standard output read as it comes.
InputPipe output_pipe();

// $TMPDIR, or /tmp.
std::string temporary_directory();

// Failures of the functions above are SystemError, so that running out of descriptors can be
// told from other failures.

} // namespace tavrik::cli
