/*
 * Runs the path-based range planner in all three source modes and checks which system calls it
 * makes, which errors it reports, and that its ranges match the in-memory partitioner. The tests
 * reach it through plan(), which supplies a newline delimiter, a 64 KiB window and a 1 MiB scan
 * buffer unless told otherwise. SysOverride swaps system calls for test hooks, and Recorder
 * installs hooks that count calls and pass them on to the real ones. Recorder keeps its counts in
 * static members, so a test constructs it before the plans it observes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "scanner/partition_boundaries.h"
#include "source/plan_partition_ranges.h"
#include "support/sys_override.h"
#include "support/test_files.h"

namespace {

using tavrik::Bytes;
using tavrik::IoError;
using tavrik::PlanConfig;
using tavrik::Ranges;
using tavrik::SourceMode;
using tavrik::test::SysOverride;
using tavrik::test::TempDir;

constexpr SourceMode kModes[] = {SourceMode::Mmap, SourceMode::Windowed, SourceMode::Pread};

Bytes bytes_of(std::string_view s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The window comes before the scan size, and both are uint64_t, so swapped arguments would compile
// without a warning.
auto plan(std::string_view path, uint64_t count, SourceMode mode, std::string_view delimiter = "\n",
          uint64_t window = 65536, uint64_t scan = 1048576) {
    return tavrik::plan_partition_ranges(path, count, bytes_of(delimiter),
                                         PlanConfig{window, scan, mode});
}

// Records the flags of every open and the number of mappings; can make opens fail.
struct Recorder {
    static inline std::vector<int> open_flags;
    // fail_opens is how many of the next opens fail, counting down to 0; fail_errno is the errno
    // they report.
    static inline int maps, advices, fail_opens, fail_errno;

    // The hooks capture nothing and can reach only static state, which outlives each test, so
    // everything is reset here before they are installed.
    explicit Recorder(SysOverride& sys) {
        open_flags.clear();
        maps = advices = fail_opens = 0;
        fail_errno = 0;
        sys->open = [](const char* p, int flags) {
            // Recorded before the failure check, so a failed open is counted too.
            open_flags.push_back(flags);
            if (fail_opens > 0) {
                --fail_opens;
                errno = fail_errno;
                return -1;
            }
            return tavrik::sys::real_calls().open(p, flags);
        };
        sys->mmap = [](void* a, size_t n, int p, int f, int fd, off_t o) {
            ++maps;
            return tavrik::sys::real_calls().mmap(a, n, p, f, fd, o);
        };
        sys->madvise = [](void* a, size_t n, int advice) {
            ++advices;
            return tavrik::sys::real_calls().madvise(a, n, advice);
        };
    }
};

TEST(PlanPartitionRanges, ZeroCountLooksAtNothing) {
    SysOverride sys;
    Recorder rec(sys);
    for (SourceMode mode : kModes) {
        // The path does not exist, so a successful empty result shows that a count of 0 is
        // answered without the file.
        auto r = plan("/nonexistent/file", 0, mode);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r.value().empty());
    }
    EXPECT_TRUE(Recorder::open_flags.empty());
}

TEST(PlanPartitionRanges, NulInPathIsInvalidInputAndOpensNothing) {
    SysOverride sys;
    Recorder rec(sys);
    // The explicit length of 8 keeps the bytes after the NUL; without it the string would end at
    // "/tmp/a", whose 6 characters put the NUL at position 6.
    const std::string path("/tmp/a\0b", 8);
    for (SourceMode mode : kModes) {
        auto r = plan(path, 2, mode);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput);
    }
    EXPECT_EQ(plan(path, 2, SourceMode::Mmap).error().text(),
              "path contains a NUL byte at position 6");
    EXPECT_TRUE(Recorder::open_flags.empty());
}

// No mode retries an interrupted open: a signal must be able to stop a caller that waits on a
// slow file system, and every mode reports the same reason.
TEST(PlanPartitionRanges, EveryOpenIsCloseOnExecNonBlockingAndNeverRetried) {
    TempDir dir;
    const std::string path = dir.write("f", "a\nb\nc\n");
    SysOverride sys;
    Recorder rec(sys);
    for (SourceMode mode : kModes)
        ASSERT_TRUE(plan(path, 2, mode).has_value());
    // One open for each of the three modes.
    ASSERT_EQ(Recorder::open_flags.size(), 3u);
    for (int flags : Recorder::open_flags) {
        // The access mode is a field of several bits and O_RDONLY is 0, so it has to be masked and
        // compared, not tested as a flag.
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        EXPECT_NE(flags & O_CLOEXEC, 0);
        EXPECT_NE(flags & O_NONBLOCK, 0);
    }

    Recorder::fail_errno = EINTR;
    for (SourceMode mode : kModes) {
        // Exactly one open fails, and it is armed again for each mode. A retry would reach the
        // real open and succeed, so the error below proves there was none.
        Recorder::fail_opens = 1;
        auto r = plan(path, 2, mode);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().reason(), "Interrupted system call (os error 4)");
        EXPECT_EQ(r.error().os_error(), EINTR);
    }
}

TEST(PlanPartitionRanges, SizeFailuresCloseTheFile) {
    TempDir dir;
    const std::string path = dir.write("f", "a\nb\nc\n");
    // Taken before any plan runs; open stays real here, so a descriptor left behind by any mode
    // would raise the later count.
    const int fds = tavrik::test::count_open_fds();
    SysOverride sys;
    sys->fstat = [](int, struct stat*) {
        errno = EIO;
        return -1;
    };
    for (SourceMode mode : kModes)
        EXPECT_EQ(plan(path, 2, mode).error().reason(), "Input/output error (os error 5)");
    EXPECT_EQ(tavrik::test::count_open_fds(), fds);
}

TEST(PlanPartitionRanges, WindowSizeIsCheckedBeforeThePath) {
    TempDir dir;
    const std::string path = dir.write("f", "a\nb\nc\n");
    // Both arguments are bad: the file is missing and the window is one byte under 65536. Getting
    // InvalidInput, not a missing-file error, shows which check comes first.
    auto small = plan(dir.path() + "/missing", 2, SourceMode::Windowed, "\n", 65535);
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(small.error().text(), "window_bytes must be at least 64 KiB");
    EXPECT_TRUE(plan(path, 2, SourceMode::Windowed, "\n", 65536).has_value());
}

TEST(PlanPartitionRanges, EmptyFileMapsNothing) {
    TempDir dir;
    const std::string path = dir.write("empty", "");
    SysOverride sys;
    Recorder rec(sys);
    for (SourceMode mode : kModes) {
        auto r = plan(path, 4, mode);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r.value().empty());
    }
    // The counts add up over all three modes. mmap rejects a length of 0, so an empty file has to
    // be answered before any mapping.
    EXPECT_EQ(Recorder::maps, 0);
    EXPECT_EQ(Recorder::advices, 0);
}

// A scan buffer of 0 counts as 1: every probe is then as short as the pattern, and the plan is
// the same.
TEST(PlanPartitionRanges, ZeroScanBufferStillPlans) {
    TempDir dir;
    std::mt19937_64 rng(7);
    const std::string data = tavrik::test::random_bytes(rng, 20000, "xxxxxxxxxxxxxxxxxxx\r\n");
    const std::string path = dir.write("f", data);
    for (std::string_view delimiter : {"\n", "\r\n"}) {
        auto big = plan(path, 7, SourceMode::Pread, delimiter);
        // The window is 0 as well, which Pread accepts because the 64 KiB minimum is not applied
        // to it.
        auto tiny = plan(path, 7, SourceMode::Pread, delimiter, 0, 0);
        ASSERT_TRUE(big.has_value() && tiny.has_value());
        EXPECT_EQ(tiny.value(), big.value());
        // Seven ranges mean that no targets merged, so the comparison above covers six real cuts.
        EXPECT_EQ(big.value().size(), 7u);
    }
}

// Files of 2 MiB (and a little more) with delimiters scattered around 4 KiB boundaries, and
// counts whose targets fall on 4 KiB, 64 KiB and 1 MiB boundaries: every mode, window size and
// buffer size must give the in-memory partitioner's answer.
TEST(PlanPartitionRanges, ModesAgreeAroundPageWindowAndBufferBoundaries) {
    TempDir dir;
    std::mt19937_64 rng(42);
    // The extra 1000 bytes move the targets off the round boundaries: for a count of 2, from
    // 1048576 to 1049076.
    for (uint64_t size : {uint64_t{2} << 20, (uint64_t{2} << 20) + 1000}) {
        std::string data(size, 'x');
        // The pair starts at b + 1 at the latest and ends by b + 3, so this bound keeps the
        // replacement inside the data and its size unchanged.
        for (uint64_t b = 4096; b + 4 < size; b += 4096) {
            if (rng() % 3 != 0) continue;
            const uint64_t at = b - 3 + rng() % 5; // "\r\n" ends between b - 1 and b + 3
            data.replace(at, 2, "\r\n");
        }
        // A long stretch with no delimiter, crossed by growing probes and several views.
        data.replace(1100000, 950000, 950000, 'x');
        const std::string path = dir.write("data" + std::to_string(size), data);
        for (std::string_view delimiter : {"\n", "\r\n"}) {
            // In the 2 MiB file, 2 parts put the target at 1 MiB, 32 parts space targets 64 KiB
            // apart and 512 parts 4 KiB apart; 3 and 999 do not divide the size evenly.
            for (uint64_t count : {2, 3, 16, 32, 512, 999}) {
                SCOPED_TRACE(testing::Message() << "size " << size << ", delimiter length "
                                                << delimiter.size() << ", count " << count);
                const Ranges expected = tavrik::find_partition_boundaries_pattern(
                    bytes_of(data), count, bytes_of(delimiter));
                for (SourceMode mode : kModes) {
                    auto r = plan(path, count, mode, delimiter);
                    ASSERT_TRUE(r.has_value()) << r.error().text();
                    EXPECT_EQ(r.value(), expected) << "mode " << static_cast<int>(mode);
                }
                // A 3 MiB window is larger than either file, unlike the 64 KiB default used in the
                // loop above.
                auto wide = plan(path, count, SourceMode::Windowed, delimiter, 3 << 20);
                ASSERT_TRUE(wide.has_value());
                EXPECT_EQ(wide.value(), expected);
            }
        }
    }
}

} // namespace
