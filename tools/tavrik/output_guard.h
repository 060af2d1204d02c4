// Refusing to write over the input: every file the tool opens for writing (a piece, a log, a
// kept output) is checked against the file it reads before anything is truncated.
#pragma once

#include <string>
#include <sys/types.h>

#include "tavrik/unique_fd.h"

namespace tavrik::cli {

class OutputGuard {
  public:
    // Guards nothing: every path may be written.
    OutputGuard() = default;
    // Guards the file open on input_fd (a regular file; anything else, a pipe say, cannot be
    // overwritten by a path and is not guarded).
    explicit OutputGuard(int input_fd);

    // Ends the tool with "'PATH' would overwrite input; aborting" when path names the input,
    // through symbolic or hard links; a path that does not exist yet is fine.
    void check(const std::string& path) const;

    // Opens path for writing (O_CREAT, plus `flags`, e.g. O_WRONLY or O_RDWR), checks the file
    // it opened against the input, and only then truncates it. The check is made on the open
    // descriptor, so a link swapped in after check() cannot slip through. Failures to open are
    // SystemError ("cannot create PATH: reason").
    UniqueFd create(const std::string& path, int flags) const;

  private:
    bool is_input(dev_t dev, ino_t ino) const { return guarded_ && dev == dev_ && ino == ino_; }
    [[noreturn]] static void refuse(const std::string& path);

    bool guarded_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

} // namespace tavrik::cli
