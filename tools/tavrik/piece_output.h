// Where split's pieces go: each to a file of its own, or piped to a command (--filter) with
// $FILE set to the piece's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tavrik/output_guard.h"

namespace tavrik::cli {

class PieceOutput {
  public:
    virtual ~PieceOutput() = default;
    // Starts the next piece, called `name`.
    virtual void begin(const std::string& name) = 0;
    virtual void write(const char* data, size_t len) = 0;
    // Bytes [start, end) of the regular file fd, named `input` in messages.
    virtual void write_range(int fd, uint64_t start, uint64_t end, const std::string& input) = 0;
    virtual void end() = 0;
    // Every piece is out, every command done.
    virtual void finish() = 0;
    // The pieces are good. Until this is called, letting go of the output (after a failure)
    // removes the files written, so that no torn piece is left behind.
    virtual void keep() {}
};

// Files, each checked against the input by guard before it is opened.
std::unique_ptr<PieceOutput> piece_files(const OutputGuard& guard);

// `sh -c command` per piece, at most `jobs` at once, reading the piece on its standard input;
// their output is ours. With one job a piece streams straight into its command; with more,
// pieces written with write() wait in memory for a free command (write_range pieces are read
// from the file when their command starts).
std::unique_ptr<PieceOutput> piece_filters(const std::string& command, size_t jobs);

} // namespace tavrik::cli
