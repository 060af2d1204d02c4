// Work split among threads: how many a call may use, and running one piece of work per thread.
#pragma once

#include <cstddef>
#include <functional>

namespace tavrik {

// The threads a call may use for `threads` (0: the cores this thread may run on).
unsigned thread_count(unsigned threads) noexcept;

// Runs work(k) for every k in [0, parts): k = 0 on the calling thread, the others on threads of
// their own (or on the calling thread when no thread can be had), and returns once all are done.
// work must not throw; it keeps its own failures.
void run_on_threads(size_t parts, const std::function<void(size_t)>& work);

} // namespace tavrik
