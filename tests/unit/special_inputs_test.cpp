// Every way into the library refuses what is not a regular file, at once and with the reason:
// a FIFO must not block, a directory or device must not plan as data, and a procfs or sysfs
// file, whose size says nothing of its content, must not lose or invent bytes.
// The legacy functions of one rule or one source each are tested here too, on purpose.
#define TAVRIK_DISABLE_DEPRECATE_WARNINGS
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::test::TempDir;

constexpr uint32_t kModes[] = {TAVRIK_SOURCE_MMAP, TAVRIK_SOURCE_WINDOWED, TAVRIK_SOURCE_PREAD};

std::string last_error() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

struct Input {
    std::string name;
    std::string path;
    int os_error;       // what tavrik_last_os_error() reports
    std::string reason; // the planning message after "range planning failed: "
    int32_t kind() const {
        return reason.starts_with("not a regular file") ? TAVRIK_ERROR_NOT_REGULAR_FILE
                                                        : TAVRIK_ERROR_OS;
    }
};

// A bound Unix socket, a FIFO with and without a writer, and the other special files; rows whose
// file this machine lacks are left out.
class SpecialInputs : public ::testing::Test {
  protected:
    void SetUp() override {
        // A call that blocks fails the test run instead of hanging it.
        alarm(60);
        const std::string fifo = dir_.path() + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string fifo_written = dir_.path() + "/fifo-with-writer";
        ASSERT_EQ(mkfifo(fifo_written.c_str(), 0600), 0);
        // O_RDWR opens a FIFO without waiting and keeps a writer on it for the test's life.
        writer_ = open(fifo_written.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer_, 0);
        ASSERT_EQ(write(writer_, "a\nb\n", 4), 4);

        const std::string sock = dir_.path() + "/sock";
        socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

        const std::string dangling = dir_.path() + "/dangling";
        ASSERT_EQ(symlink((dir_.path() + "/nowhere").c_str(), dangling.c_str()), 0);

        inputs_ = {
            {"FIFO without a writer", fifo, ENODEV, "not a regular file: FIFO"},
            {"FIFO with a writer", fifo_written, ENODEV, "not a regular file: FIFO"},
            {"directory", dir_.path(), EISDIR, "not a regular file: directory"},
            {"character device", "/dev/zero", ENODEV, "not a regular file: character device"},
            {"socket", sock, ENODEV, "not a regular file: socket"},
            {"dangling symlink", dangling, ENOENT, "No such file or directory (os error 2)"},
        };
        if (access("/proc/cpuinfo", R_OK) == 0)
            inputs_.push_back({"procfs file", "/proc/cpuinfo", ENODEV,
                               "not a regular file: procfs file (its size does not describe its "
                               "content)"});
        for (const char* p :
             {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"}) {
            if (access(p, R_OK) == 0) {
                inputs_.push_back({"sysfs file", p, ENODEV,
                                   "not a regular file: sysfs file (its size does not describe "
                                   "its content)"});
                break;
            }
        }
        if (geteuid() != 0) {
            const std::string locked = dir_.write("locked", "a\nb\n");
            ASSERT_EQ(chmod(locked.c_str(), 0), 0);
            inputs_.push_back({"no permission", locked, EACCES, "Permission denied (os error 13)"});
        }
    }
    void TearDown() override {
        alarm(0);
        if (writer_ >= 0) close(writer_);
        if (socket_ >= 0) close(socket_);
    }

    TempDir dir_;
    int writer_ = -1;
    int socket_ = -1;
    std::vector<Input> inputs_;
};

TEST_F(SpecialInputs, OpenRefusesWithTheReason) {
    const int fds = tavrik::test::count_open_fds();
    for (const Input& in : inputs_) {
        SCOPED_TRACE(in.name);
        EXPECT_EQ(tavrik_open(in.path.c_str()), nullptr);
        EXPECT_EQ(last_error(), "failed to open or map file");
        EXPECT_EQ(tavrik_last_error_reason(), in.reason);
        EXPECT_EQ(tavrik_last_error_kind(), in.kind());
        EXPECT_EQ(tavrik_last_os_error(), in.os_error);
    }
    EXPECT_EQ(tavrik::test::count_open_fds(), fds);
}

TEST_F(SpecialInputs, EveryPlanningModeRefusesWithTheReason) {
    const int fds = tavrik::test::count_open_fds();
    const uint8_t nl = '\n';
    for (const Input& in : inputs_) {
        for (uint32_t mode : kModes) {
            SCOPED_TRACE(in.name + ", mode " + std::to_string(mode));
            size_t count = 77;
            // The whole-file mode words every failure to open as tavrik_open() does.
            const std::string message =
                "range planning failed: " +
                (mode == TAVRIK_SOURCE_MMAP ? "failed to open or map file" : in.reason);
            EXPECT_EQ(tavrik_plan_partition_ranges(in.path.c_str(), 4, &nl, 1, mode, 65536, nullptr,
                                                   0, &count),
                      -1);
            EXPECT_EQ(last_error(), message);
            EXPECT_EQ(tavrik_last_error_reason(), in.reason);
            EXPECT_EQ(tavrik_last_error_kind(), in.kind());
            EXPECT_EQ(tavrik_last_os_error(), in.os_error);
            EXPECT_EQ(count, 77u);
            // Quote-aware planning opens files the same way.
            EXPECT_EQ(tavrik_plan_partition_ranges_csv(in.path.c_str(), 4, '"', ',', mode, 65536,
                                                       nullptr, 0, &count),
                      -1);
            EXPECT_EQ(last_error(), message);
            EXPECT_EQ(count, 77u);
        }
    }
    EXPECT_EQ(tavrik::test::count_open_fds(), fds);
}

// A descriptor of the caller's is checked the same way, and left open.
TEST_F(SpecialInputs, PlanningThroughADescriptorRefusesWithTheReason) {
    const uint8_t nl = '\n';
    for (const Input& in : inputs_) {
        const int fd = open(in.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue; // sockets and dangling links cannot be opened at all
        SCOPED_TRACE(in.name);
        size_t count = 77;
        EXPECT_EQ(tavrik_plan_partition_ranges_fd(fd, 4, &nl, 1, TAVRIK_SOURCE_PREAD, 0, nullptr, 0,
                                                  &count),
                  -1);
        EXPECT_EQ(last_error(), "range planning failed: " + in.reason);
        EXPECT_EQ(tavrik_last_os_error(), in.os_error);
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor was closed";
        close(fd);
    }
}

} // namespace
