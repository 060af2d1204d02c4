// How the tool reports failure: one exception type carrying the exit status, caught in main().
#pragma once

#include <stdexcept>
#include <string>

namespace tavrik::cli {

inline constexpr int exit_failure = 1; // the work failed (I/O, library, child command)
inline constexpr int exit_usage = 2;   // the command line was wrong

// An empty message ends the tool with the status and nothing on stderr.
struct CliError : std::runtime_error {
    int status;
    CliError(const std::string& message, int exit_status)
        : std::runtime_error(message), status(exit_status) {}
};

[[noreturn]] inline void usage_error(const std::string& message) {
    throw CliError(message, exit_usage);
}

[[noreturn]] inline void work_error(const std::string& message) {
    throw CliError(message, exit_failure);
}

// A failed system call, with its error number, for callers that can recover from some (running
// fewer commands when descriptors run out, say).
struct SystemError : CliError {
    int error;
    SystemError(const std::string& message, int err)
        : CliError(message, exit_failure), error(err) {}
};

[[noreturn]] inline void system_error(const std::string& message, int err) {
    throw SystemError(message, err);
}

} // namespace tavrik::cli
