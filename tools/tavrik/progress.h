// A one-line progress display on stderr, drawn only when stderr is a terminal, so logs and pipes
// never see it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tavrik::cli {

class Progress {
  public:
    // Draws nothing unless enabled and stderr is a terminal.
    explicit Progress(bool enabled);
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool active() const { return active_; }
    // Redraws the line, at most ten times a second unless forced. Nothing is drawn in the first
    // few hundred milliseconds, so quick runs leave no trace.
    void show(const std::string& line, bool force = false);
    // Erases the line, e.g. before an error message is printed.
    void clear();

  private:
    bool active_;
    bool drawn_ = false;
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
    std::mutex mutex_;
};

// Shows "<label> <seconds>s" on a background thread while one long library call runs in the
// caller's thread.
class Ticker {
  public:
    Ticker(Progress& progress, std::string label);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

  private:
    Progress& progress_;
    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// "45% (456.0 MiB of 1.0 GiB)"
std::string percent_of(uint64_t done, uint64_t total);

} // namespace tavrik::cli
