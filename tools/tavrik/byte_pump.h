// Moving a range of a regular file into another descriptor, resumably, for exec's command inputs
// and for copying each command's collected output to ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace tavrik::cli {

// Moves bytes [start, end) of `from` into an output. The kernel moves them when it can (splice
// into a pipe, sendfile into anything else); where it takes neither, they go through a buffer
// with pread and write. Only positional reads are used, so `from` may be shared.
class BytePump {
  public:
    enum class Outcome {
        done,          // the whole range went out
        output_full,   // a non-blocking output took all it could; call again once it is writable
        output_closed, // the output's reader has gone (EPIPE)
        source_ended,  // the file ended before the range did
        failed,        // an OS error, see error()
        interrupted,   // keep_waiting said to give up while the output was full
    };

    // Asked whenever a wait for the output is interrupted (a signal, or every 100 ms of a full
    // output): true to go on waiting.
    using KeepWaiting = std::function<bool()>;

    BytePump(int from, uint64_t start, uint64_t end) : from_(from), position_(start), end_(end) {}

    // Moves as much as `to` takes. Interrupted calls are retried. With wait_for_output a full
    // output is waited for instead of reported, so only done, a failure or (when keep_waiting
    // gives up) interrupted comes back. After `most` bytes it stops as if the output were full.
    Outcome pump(int to, bool wait_for_output, const KeepWaiting& keep_waiting = {},
                 uint64_t most = UINT64_MAX);

    uint64_t position() const { return position_; } // the next offset to go out
    int error() const { return error_; }            // errno of the last failed outcome

  private:
    enum class Method { splice, sendfile, copy };

    // One transfer of at most one block: bytes written, 0 at the end of the file, -1 and errno.
    ssize_t move_some(int to, uint64_t end);
    ssize_t copy_some(int to, uint64_t end);

    int from_;
    uint64_t position_;
    uint64_t end_;
    int error_ = 0;
    Method method_ = Method::splice;
    std::vector<char> buffer_; // only for Method::copy: bytes read but not yet written
    size_t buffered_ = 0, written_ = 0;
};

} // namespace tavrik::cli
