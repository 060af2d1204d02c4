// Helpers shared by the reliability tests: child processes, files, and a plan call that returns
// its ranges.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tavrik.h"

namespace tavrik::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Runs body in a forked child and returns its wait status. The child exits 0 when body returns
// an empty string and 1 (after printing the text) otherwise, so that no gtest state crosses the
// fork.
inline int run_in_child(const std::function<std::string()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const std::string failure = body();
        if (!failure.empty()) std::fprintf(stderr, "child: %s\n", failure.c_str());
        std::fflush(nullptr);
        _exit(failure.empty() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

inline std::string last_error_text() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "";
}

struct Plan {
    int32_t result = 0;
    std::vector<ByteRange> ranges;
};

// tavrik_plan_partition_ranges with room for up to 256 ranges.
inline Plan plan(const std::string& path, size_t count, const std::string& delimiter, uint32_t mode,
                 size_t window = 65536) {
    Plan p;
    p.ranges.resize(256);
    size_t n = 0;
    p.result = tavrik_plan_partition_ranges(
        path.c_str(), count, reinterpret_cast<const uint8_t*>(delimiter.data()), delimiter.size(),
        mode, window, p.ranges.data(), p.ranges.size(), &n);
    p.ranges.resize(p.result == 0 ? n : 0);
    return p;
}

inline bool same_ranges(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
    return true;
}

} // namespace tavrik::test
