/*
 * Queues the pieces of a command's input and writes them in order to a descriptor that may take
 * only part at a time. When it is full, the current piece and the position in it are kept, so the
 * next pump call goes on from there.
 */
#include "tavrik/job_input.h"

#include <cerrno>
#include <unistd.h>

namespace tavrik::cli {

void JobInput::add_file_range(int file, uint64_t start, uint64_t end) {
    if (start == end) return;
    Piece p;
    p.file.emplace(file, start, end);
    pieces_.push_back(std::move(p));
    total_ += end - start;
}

void JobInput::add_memory(MemoryBytes bytes) {
    if (bytes.size == 0) return;
    total_ += bytes.size;
    Piece p;
    p.memory = std::move(bytes);
    pieces_.push_back(std::move(p));
}

// The feed's length is not known here, so total_ stays as it is and fed_ keeps empty() from
// reporting true.
void JobInput::add_feed(std::shared_ptr<const InputFeed> feed) {
    Piece p;
    p.feed = std::move(feed);
    pieces_.push_back(std::move(p));
    fed_ = true;
}

BytePump::Outcome JobInput::pump_memory(Piece& piece, int to, uint64_t most) {
    MemoryBytes& m = piece.memory;
    // Comparing what is left avoids adding a huge `most` to written, which could overflow. With
    // size 100, written 30 and most 50, end is 80 and the call returns output_full.
    const size_t end = m.size - piece.written > most ? piece.written + most : m.size;
    while (piece.written < end) {
        const ssize_t w = ::write(to, m.data + piece.written, end - piece.written);
        if (w > 0) {
            piece.written += static_cast<size_t>(w);
            sent_ += static_cast<uint64_t>(w);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return BytePump::Outcome::output_full;
        if (errno == EPIPE) return BytePump::Outcome::output_closed;
        error_ = errno;
        return BytePump::Outcome::failed;
    }
    if (piece.written < m.size) return BytePump::Outcome::output_full;
    m = MemoryBytes{};
    return BytePump::Outcome::done;
}

BytePump::Outcome JobInput::pump(int to, uint64_t most) {
    const uint64_t start = sent_;
    while (current_ < pieces_.size()) {
        Piece& p = pieces_[current_];
        // The budget spans all pieces of this call, not each one.
        const uint64_t left = most - (sent_ - start);
        if (left == 0) return BytePump::Outcome::output_full;
        BytePump::Outcome outcome;
        if (p.file) {
            // The pump returns only an outcome, so the bytes moved are taken from its position,
            // even when it stopped partway.
            const uint64_t before = p.file->position();
            outcome = p.file->pump(to, false, {}, left);
            sent_ += p.file->position() - before;
            if (outcome == BytePump::Outcome::failed) error_ = p.file->error();
        } else if (p.feed) {
            p.feed->start(to);
            outcome = BytePump::Outcome::done;
        } else {
            outcome = pump_memory(p, to, left);
        }
        if (outcome == BytePump::Outcome::output_closed) {
            pieces_.clear(); // nobody reads the rest: let its memory go
            current_ = 0;
        }
        if (outcome != BytePump::Outcome::done) return outcome;
        ++current_;
    }
    pieces_.clear();
    current_ = 0;
    return BytePump::Outcome::done;
}

} // namespace tavrik::cli
