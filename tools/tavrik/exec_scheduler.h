// exec's scheduler: runs one command per range of a file, a few at a time, each with its range's
// bytes on standard input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tavrik.h"
#include "tavrik/progress.h"

namespace tavrik::cli {

struct ExecRequest {
    int file = -1; // the planned file, still open; only positional reads are made from it
    std::vector<ByteRange> ranges;
    size_t jobs = 1;
    bool keep_order = false; // emit outputs in range order instead of completion order
    bool fail_fast = false;  // after a failure start nothing new and stop the running commands
    std::vector<std::string> command;
};

// Runs command once per range, at most jobs at a time, and streams each range from the file
// (the very one that was planned, through its descriptor) into its command's standard input through
// a pipe, in bounded blocks. Each command's standard output is collected in an unlinked temporary
// file and copied to our standard output in one piece once it exits, so outputs never interleave.
// Standard error passes straight through. The commands see TAVRIK_PARTITION, TAVRIK_START and
// TAVRIK_END. A failure is reported on stderr naming its range. Returns the tool's exit status: 0
// when every command succeeded.
int run_exec(const ExecRequest& request, Progress& progress);

} // namespace tavrik::cli
