// When exec tops up a command's input pipe. Touching a pipe takes its lock, which the command
// holds while it reads; a feeder that writes whenever a little room frees up spins on that lock
// over and over and starves the other commands meanwhile. So a pipe, once filled, is left alone
// until about half of it should have been read, judged by how fast the command read the last
// fill, and then filled up again in one move.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavrik::cli {

class RefillPacer {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RefillPacer(size_t pipe_bytes = size_t{1} << 20) : pipe_bytes_(pipe_bytes) {}

    size_t pipe_bytes() const { return pipe_bytes_; }

    // The pipe is full again after a top-up that moved `moved` bytes at `now`: when to come
    // back. Between two fills the command read what the second one moved.
    Clock::time_point after_fill(Clock::time_point now, uint64_t moved) {
        using std::chrono::nanoseconds;
        if (filled_ && moved == 0) {
            // Nothing was read since: the command is busy elsewhere (or asleep). Back off, and
            // keep the last fill's time for the next estimate of its rate.
            wait_ = std::min(wait_ * 2, longest);
            return now + wait_;
        }
        if (filled_) {
            const auto since = std::chrono::duration_cast<nanoseconds>(now - last_fill_);
            if (moved * 8 >= pipe_bytes_ * 7) {
                // It found the pipe nearly empty: it may have waited for us, so it reads faster
                // than this says; come back much sooner.
                wait_ = since / 4;
            } else {
                const double half = static_cast<double>(pipe_bytes_) / 2;
                wait_ = nanoseconds(static_cast<int64_t>(static_cast<double>(since.count()) * half /
                                                         static_cast<double>(moved)));
            }
            wait_ = std::clamp(wait_, shortest, longest);
        }
        filled_ = true;
        last_fill_ = now;
        return now + wait_;
    }

  private:
    static constexpr std::chrono::nanoseconds shortest{10'000};    // 10 us
    static constexpr std::chrono::nanoseconds longest{20'000'000}; // 20 ms
    size_t pipe_bytes_;
    bool filled_ = false;
    Clock::time_point last_fill_{};
    std::chrono::nanoseconds wait_{50'000};
};

} // namespace tavrik::cli
