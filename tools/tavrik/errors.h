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

} // namespace tavrik::cli
