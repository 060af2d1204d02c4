// Files that another process shortens while the library reads them. Positional reads see short
// data and carry on; mapped reads fault with SIGBUS, which is what the public header documents.
// Both run in child processes so that this test process is never at risk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mmap/windowed_mmap_file.h"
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
            // A file that shrinks while it is planned is reported; ranges that came back tile
            // the length seen at open.
            if (p.result != 0) {
                if (last_error_text() == "range planning failed: file changed during planning")
                    continue;
                return "plan failed: " + last_error_text();
            }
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

// In a child: prepare() maps the file, the parent then cuts the file to nothing, and touch()
// reads a lost page. Returns the child's wait status.
int status_after_cut(const std::string& path, const std::function<bool()>& prepare,
                     const std::function<void()>& touch) {
    int to_parent[2];
    int to_child[2];
    if (pipe(to_parent) != 0 || pipe(to_child) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
        // The default action, so the child dies by the signal even when a sanitizer had
        // installed its own handler.
        signal(SIGBUS, SIG_DFL);
        char byte = prepare() ? 'y' : 'n';
        if (write(to_parent[1], &byte, 1) != 1 || read(to_child[0], &byte, 1) != 1) _exit(3);
        touch();
        _exit(0);
    }
    char ready = 0;
    int status = 0;
    if (read(to_parent[0], &ready, 1) == 1 && ready == 'y' && truncate(path.c_str(), 0) == 0 &&
        write(to_child[1], "g", 1) == 1)
        waitpid(child, &status, 0);
    else
        stop(child);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
        close(fd);
    return status;
}

// Mapped reads of a file cut short fault on the next touch of a lost page: the library's own
// scan over a handle's mapping, and a read out of a window's current view.
TEST(Truncation, MappedReadsFaultWithSigbus) {
    TempDir dir;
    const std::string contents = lines(100000);
    const std::string path = dir.write("cut.csv", contents);

    CEngineHandle* h = nullptr;
    int status = status_after_cut(
        path,
        [&] {
            h = tavrik_open(path.c_str());
            return h != nullptr && tavrik_scan_chunks(h, 4096) > 0;
        },
        [&] { (void)tavrik_partition_records(h, 1000, '\n'); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "handle: status " << status;

    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    dir.write("cut.csv", contents);
    std::optional<WindowedMmapFile> window;
    status = status_after_cut(
        path,
        [&] {
            window.emplace(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), contents.size(),
                           1 << 20);
            uint8_t buf[16];
            auto r = window->read_at(0, std::span<uint8_t>(buf, sizeof buf));
            return r.has_value() && r.value() == sizeof buf;
        },
        [&] {
            std::vector<uint8_t> buf(contents.size());
            (void)window->read_at(0, std::span<uint8_t>(buf.data(), 500000));
        });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "window: status " << status;
}

} // namespace
} // namespace tavrik::test
