// Files that another process shortens while the library reads them. Positional reads see short
// data and carry on; mapped reads fault with SIGBUS, which is what the public header documents.
// Both run in child processes so that this test process is never at risk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "reliability_support.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

std::string lines(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

// Starts a process that keeps shortening and refilling path until it is killed.
pid_t start_truncator(const std::string& path, const std::string& contents) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    std::mt19937_64 rng(3);
    const int fd = ::open(path.c_str(), O_WRONLY);
    for (;;) {
        if (ftruncate(fd, static_cast<off_t>(rng() % contents.size())) != 0) _exit(2);
        if (rng() % 2 == 0 && pwrite(fd, contents.data(), contents.size(), 0) !=
                                  static_cast<ssize_t>(contents.size()))
            _exit(2);
    }
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(Truncation, PositionalReadsSurviveAShrinkingFile) {
    TempDir dir;
    const std::string contents = lines(100000);
    const std::string path = dir.write("shrinking.csv", contents);
    const pid_t truncator = start_truncator(path, contents);
    const int status = run_in_child([&]() -> std::string {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        int calls = 0;
        while (std::chrono::steady_clock::now() < until || calls < 50) {
            ++calls;
            const Plan p = plan(path, 16, "\n", TAVRIK_SOURCE_PREAD);
            // Short data is no error: the ranges still tile the length seen at open.
            if (p.result != 0) return "plan failed: " + last_error_text();
            uint64_t at = 0;
            for (const ByteRange& r : p.ranges) {
                if (r.start != at || r.end <= r.start) return "ranges do not tile";
                at = r.end;
            }
        }
        return "";
    });
    stop(truncator);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A mapped handle whose file is cut short faults on the next touch of a lost page.
TEST(Truncation, MappedHandleFaultsWithSigbus) {
    TempDir dir;
    const std::string path = dir.write("cut.csv", lines(100000));
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action, so the child dies by the signal even when a sanitizer had
        // installed its own handler.
        signal(SIGBUS, SIG_DFL);
        CEngineHandle* h = tavrik_open(path.c_str());
        char byte = h != nullptr && tavrik_scan_chunks(h, 4096) > 0 ? 'y' : 'n';
        if (write(to_parent[1], &byte, 1) != 1 || read(to_child[0], &byte, 1) != 1) _exit(3);
        (void)tavrik_scan_chunks(h, 1); // reads every page of the mapping
        _exit(0);
    }
    char ready = 0;
    ASSERT_EQ(read(to_parent[0], &ready, 1), 1);
    EXPECT_EQ(ready, 'y');
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    ASSERT_EQ(write(to_child[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        close(fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "status " << status;
}

} // namespace
} // namespace tavrik::test
