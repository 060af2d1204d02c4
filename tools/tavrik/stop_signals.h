// exec's handling of the signals that stop it, and of waits for an output nobody reads.
#pragma once

#include <csignal>

namespace tavrik::cli {

// Catches SIGINT, SIGTERM and SIGHUP for its lifetime (one at a time in a process): the handler
// only counts the signal and wakes a poll loop through a pipe; the loop does the rest. The
// commands get their default actions back when they start (a caught signal is reset by exec).
// No handler restarts an interrupted call. A signal ignored when it is created (SIGINT of a
// shell's background job) stays ignored.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int wake_fd() const;           // readable after a signal
    void drain() const;            // empties it
    sig_atomic_t received() const; // signals received so far
    int last() const;              // the latest of them
};

// While it lives, SIGALRM arrives every 100 ms (with a StopSignals in place), so that a write to
// a blocking output whose reader does not read returns (EINTR) and the scheduler can serve
// signals and give up in bounded time.
class OutputTimer {
  public:
    OutputTimer() { set(100000); }
    ~OutputTimer() { set(0); }
    OutputTimer(const OutputTimer&) = delete;
    OutputTimer& operator=(const OutputTimer&) = delete;

  private:
    static void set(long usec);
};

} // namespace tavrik::cli
