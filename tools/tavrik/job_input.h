// What one command of exec reads on its standard input: the input's header, if any, then the
// job's own range. Each piece is a range of the input file, moved by the kernel where it can, or
// bytes held in memory (a block read from a stream, a header read from it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tavrik/byte_pump.h"

namespace tavrik::cli {

// Bytes that are made while the command reads them (decompressed, say) and written into its
// input by another thread: start() gets the descriptor the command reads from (a pipe or FIFO,
// non-blocking, or with --cat a file) and either writes everything before it returns or writes
// on, on its own thread, into a duplicate that it closes at the end. It may be started again
// for a command that is run again.
class InputFeed {
  public:
    virtual ~InputFeed() = default;
    virtual void start(int to) const = 0;
};

// Bytes in memory, kept alive by owner until they have been written.
struct MemoryBytes {
    std::shared_ptr<const void> owner;
    const char* data = nullptr;
    size_t size = 0;
};

class JobInput {
  public:
    void add_file_range(int file, uint64_t start, uint64_t end);
    void add_memory(MemoryBytes bytes);
    // The last piece: the rest of the input comes from feed (the scheduler sees it as sent).
    void add_feed(std::shared_ptr<const InputFeed> feed);

    // Writes as much as the non-blocking `to` takes, piece after piece: done, output_full,
    // output_closed, source_ended or failed (see error()). Bytes in memory are released as soon
    // as they are written. After `most` bytes it stops as if `to` were full.
    BytePump::Outcome pump(int to, uint64_t most = UINT64_MAX);

    bool empty() const { return total_ == 0 && !fed_; }
    uint64_t sent() const { return sent_; }
    int error() const { return error_; }

  private:
    struct Piece {
        std::optional<BytePump> file;
        MemoryBytes memory;
        std::shared_ptr<const InputFeed> feed;
        size_t written = 0; // of memory
    };

    BytePump::Outcome pump_memory(Piece& piece, int to, uint64_t most);

    std::vector<Piece> pieces_;
    size_t current_ = 0;
    uint64_t total_ = 0, sent_ = 0;
    int error_ = 0;
    bool fed_ = false;
};

} // namespace tavrik::cli
