/*
 * Each draw returns to column 0 and erases, so a new status line replaces the old. The mutex in
 * Progress lets a Ticker thread and other callers share one instance. Ticker draws while holding
 * its own mutex, so the lock order is Ticker's, then Progress's.
 */
#include "tavrik/progress.h"

#include <cstdio>
#include <unistd.h>

#include "tavrik/human_numbers.h"

namespace tavrik::cli {

Progress::Progress(bool enabled) : active_(enabled && isatty(STDERR_FILENO) == 1) {}

void Progress::show(const std::string& line, bool force) {
    if (!active_) return;
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - created_ < std::chrono::milliseconds(300)) return;
    // After clear, drawn_ is false, so the next line skips the 100 ms wait.
    if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\r\033[Ktavrik: %s", line.c_str());
    std::fflush(stderr);
}

void Progress::clear() {
    if (!active_) return;
    std::lock_guard lock(mutex_);
    if (!drawn_) return;
    drawn_ = false;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

Ticker::Ticker(Progress& progress, std::string label)
    : progress_(progress), label_(std::move(label)) {
    if (!progress_.active()) return;
    thread_ = std::thread([this] {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        // Quick calls finish before anything is drawn.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return done_; })) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            char buf[32];
            std::snprintf(buf, sizeof buf, " %.1fs", elapsed.count());
            progress_.show(label_ + buf, true);
        }
    });
}

Ticker::~Ticker() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the thread cannot miss the wake-up between testing done_ and
        // sleeping.
        done_ = true;
    }
    wake_.notify_one();
    // Joined before clear, or a late tick could redraw the erased line.
    thread_.join();
    progress_.clear();
}

// A zero total gives 100% instead of dividing by zero; fractions are cut off, so 999 of 1000 is
// 99%.
std::string percent_of(uint64_t done, uint64_t total) {
    const unsigned pct =
        total == 0
            ? 100
            : static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    return std::to_string(pct) + "% (" + human_size(done) + " of " + human_size(total) + ")";
}

} // namespace tavrik::cli
