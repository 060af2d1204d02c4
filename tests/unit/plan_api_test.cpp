/*
 * Exercises tavrik_plan_partition_ranges, which cuts a file into byte ranges ending at delimiters,
 * through its three source modes. A call returns 0 with the ranges written, -2 with only the
 * needed count when the array is too small, or -1 with a message and the outputs untouched. Most
 * expectations rest on one file of 100 ten-byte records, so cuts can be worked out by hand.
 * Sentinel values and a deliberately left error expose stray writes and stale messages, and
 * replaced system calls provoke failures that real files would not give.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "support/sys_override.h"
#include "support/test_files.h"
#include "tavrik.h"

// ByteRange is the C record; these make failures readable and vectors comparable.
static bool operator==(const ByteRange& a, const ByteRange& b) {
    return a.start == b.start && a.end == b.end;
}
// GoogleTest and std::vector find this function and the comparison above by argument-dependent
// lookup. ByteRange is a global type, so both must stay at global scope, outside the namespaces
// below.
static void PrintTo(const ByteRange& r, std::ostream* os) {
    *os << "[" << r.start << ", " << r.end << ")";
}

namespace {

using tavrik::test::SysOverride;
using tavrik::test::TempDir;

constexpr uint8_t kNewline = '\n';
constexpr uint32_t kModes[] = {TAVRIK_SOURCE_MMAP, TAVRIK_SOURCE_WINDOWED, TAVRIK_SOURCE_PREAD};
// The smallest window the windowed mode accepts: 65535 is refused in the failure table further
// down.
constexpr size_t kWindow = 65536;
// Preset in count before a call, so an unchanged value proves that a failing call did not write
// its output.
constexpr uint64_t kUntouched = 0xDEADBEEFu;

// Adding 100 and dropping the first digit pads the number to two places: 7 becomes 107, then "07".
// Every record is therefore 7 + 2 + 1 = 10 bytes, and record ends fall on multiples of ten.
std::string hundred_records() {
    std::string s;
    for (int i = 0; i < 100; ++i)
        s += "record " + std::to_string(100 + i).substr(1) + "\n";
    return s; // 100 records of 10 bytes
}

std::string last_error() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

// Puts a message in place through a null path, so a null message after the next call proves that
// this call cleared it. A failed assertion here returns only from this helper; the calling test
// goes on.
void leave_an_error() {
    size_t count = 0;
    ASSERT_EQ(tavrik_plan_partition_ranges(nullptr, 1, &kNewline, 1, 0, 0, nullptr, 0, &count), -1);
    ASSERT_NE(tavrik_last_error(), nullptr);
}

struct Planned {
    int32_t rc;
    std::vector<ByteRange> ranges;
};

// Plans with an array of exactly the needed size, asking for the size first.
Planned plan(const std::string& path, size_t n, std::string_view delimiter, uint32_t mode,
             size_t window = kWindow) {
    const auto* d = reinterpret_cast<const uint8_t*>(delimiter.data());
    size_t count = kUntouched;
    // With no array and capacity 0, a file that has ranges must answer -2 and store their number
    // in count.
    int32_t rc = tavrik_plan_partition_ranges(path.c_str(), n, d, delimiter.size(), mode, window,
                                              nullptr, 0, &count);
    // Any other code is final: -1 for a failure, or 0 when there are no ranges to write, as for an
    // empty file. Both come back with an empty vector, so callers have to look at rc as well.
    if (rc != -2) return {rc, {}};
    std::vector<ByteRange> ranges(count);
    rc = tavrik_plan_partition_ranges(path.c_str(), n, d, delimiter.size(), mode, window,
                                      ranges.data(), ranges.size(), &count);
    // Both calls plan the same unchanged file, so the count from the second has to match the size
    // taken from the first.
    EXPECT_EQ(count, ranges.size());
    return {rc, ranges};
}

using Expected = std::vector<ByteRange>;

TEST(PlanApi, HundredRecordsInEveryMode) {
    TempDir dir;
    const std::string path = dir.write("records.txt", hundred_records());
    for (uint32_t mode : kModes) {
        SCOPED_TRACE(mode);
        // Even cuts of 1000 bytes in three would fall at 333 and 666, inside records. The expected
        // cuts are the next record ends, 340 and 670.
        const Planned three = plan(path, 3, "\n", mode);
        EXPECT_EQ(three.rc, 0);
        EXPECT_EQ(three.ranges, (Expected{{0, 340}, {340, 670}, {670, 1000}}));
        // Here the even cuts 250, 500 and 750 are already record ends, and they must stay there
        // instead of moving on by one record.
        const Planned four = plan(path, 4, "\n", mode);
        EXPECT_EQ(four.rc, 0);
        EXPECT_EQ(four.ranges, (Expected{{0, 250}, {250, 500}, {500, 750}, {750, 1000}}));
    }
}

TEST(PlanApi, ArgumentChecksInOrderTouchNothing) {
    TempDir dir;
    const std::string path = dir.write("records.txt", hundred_records());
    const uint8_t d = '\n';
    // One bit above the 2^62 that a later test passes successfully, so the two tests together
    // enclose the length limit.
    const size_t too_long = size_t{1} << 63;
    struct Row {
        const char* path;
        size_t partitions;
        const uint8_t* delimiter;
        size_t delimiter_len;
        uint32_t mode;
        bool null_ranges;
        size_t capacity;
        bool null_count;
        const char* message;
    };
    // Each row also breaks later conditions where it can, to pin the order of precedence.
    const char* p = path.c_str();
    const Row rows[] = {
        {nullptr, 0, nullptr, 0, 7, true, 4, true, "path is null"},
        {p, 0, nullptr, 0, 7, true, 4, true, "delimiter_len must be > 0"},
        {p, 0, nullptr, too_long, 7, true, 4, true, "delimiter is null"},
        {p, 0, &d, too_long, 7, true, 4, true, "delimiter_len exceeds supported range"},
        {p, 0, &d, 1, 7, true, 4, true, "out_count is null"},
        {p, 0, &d, 1, 7, true, 4, false, "out_ranges is null with non-zero capacity"},
        {p, 0, &d, 1, 3, false, 4, false, "requested_partitions must be > 0"},
        {p, 3, &d, 1, 3, false, 4, false,
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
        {p, 3, &d, 1, 4294967295u, false, 4, false,
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
    };
    const int fds = tavrik::test::count_open_fds();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        ByteRange out[4];
        // Fills every byte with 0xAB, so each 64-bit field reads as the repeated pattern checked
        // below and a write to any range start is noticed.
        std::memset(out, 0xAB, sizeof out);
        size_t count = kUntouched;
        // The null flags decide which outputs are really passed. When count is not passed, its
        // check below holds trivially; the rows with a real pointer give that check its force.
        EXPECT_EQ(tavrik_plan_partition_ranges(row.path, row.partitions, row.delimiter,
                                               row.delimiter_len, row.mode, 0,
                                               row.null_ranges ? nullptr : out, row.capacity,
                                               row.null_count ? nullptr : &count),
                  -1);
        EXPECT_EQ(last_error(), row.message);
        EXPECT_EQ(count, kUntouched);
        for (const ByteRange& r : out)
            EXPECT_EQ(r.start, 0xABABABABABABABABu);
    }
    // A rejected call must not leave a descriptor behind, whichever check stopped it.
    EXPECT_EQ(tavrik::test::count_open_fds(), fds);
}

TEST(PlanApi, TooSmallArrayReportsCountAndWritesNothing) {
    TempDir dir;
    const std::string path = dir.write("records.txt", hundred_records());
    for (uint32_t mode : kModes) {
        SCOPED_TRACE(mode);
        // The null message after the call then shows that -2 is a regular answer which clears the
        // old error and sets none.
        leave_an_error();
        size_t count = kUntouched;
        EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 4, &kNewline, 1, mode, kWindow,
                                               nullptr, 0, &count),
                  -2);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(tavrik_last_error(), nullptr);

        ByteRange out[6];
        std::memset(out, 0xAB, sizeof out);
        leave_an_error();
        count = kUntouched;
        // Room for three of the four ranges: the call must not fill in the first three, so a
        // caller never sees a partial plan.
        EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 4, &kNewline, 1, mode, kWindow, out, 3,
                                               &count),
                  -2);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(tavrik_last_error(), nullptr);
        for (const ByteRange& r : out)
            EXPECT_EQ(r.end, 0xABABABABABABABABu);

        // Exactly enough room, then more than enough: the spare elements stay as they were.
        for (size_t capacity : {size_t{4}, size_t{6}}) {
            // Renewed in each round, since the previous successful call cleared the message.
            leave_an_error();
            count = kUntouched;
            EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 4, &kNewline, 1, mode, kWindow,
                                                   out, capacity, &count),
                      0);
            EXPECT_EQ(count, 4u);
            EXPECT_EQ(tavrik_last_error(), nullptr);
            EXPECT_EQ(Expected(out, out + 4),
                      (Expected{{0, 250}, {250, 500}, {500, 750}, {750, 1000}}));
            // Elements 4 and 5 lie beyond the four ranges. In the round with capacity 6 the call
            // may write there but must not, so only the first count elements carry results.
            EXPECT_EQ(out[4].start, 0xABABABABABABABABu);
            EXPECT_EQ(out[5].end, 0xABABABABABABABABu);
        }
    }
}

// Eight partitions are requested, yet an empty file has none to give. Nothing needs to be stored,
// so a null array with capacity 0 is enough and the answer is 0, not -2.
TEST(PlanApi, EmptyFileGivesNoRangesInEveryMode) {
    TempDir dir;
    const std::string path = dir.write("empty", "");
    for (uint32_t mode : kModes) {
        size_t count = kUntouched;
        EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 8, &kNewline, 1, mode, kWindow,
                                               nullptr, 0, &count),
                  0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(tavrik_last_error(), nullptr);
    }
}

TEST(PlanApi, PlanningFailuresAreReportedWithTheirReason) {
    TempDir dir;
    const std::string path = dir.write("records.txt", hundred_records());
    const std::string missing = dir.path() + "/missing";
    struct Row {
        std::string path;
        uint32_t mode;
        size_t window;
        std::string message;
        int32_t kind;
        int32_t os_error;
    };
    // The reason is the system's text for ENOENT followed by its number, which is 2 on Linux.
    const std::string no_file = "No such file or directory (os error 2)";
    // The whole-file mode keeps the one message of tavrik_open(); the reason comes apart.
    const Row rows[] = {
        {path, 1, 4096, "range planning failed: window_bytes must be at least 64 KiB",
         TAVRIK_ERROR_ARGUMENT, 0},
        {path, 1, 65535, "range planning failed: window_bytes must be at least 64 KiB",
         TAVRIK_ERROR_ARGUMENT, 0},
        {missing, 0, kWindow, "range planning failed: failed to open or map file", TAVRIK_ERROR_OS,
         ENOENT},
        {missing, 1, kWindow, "range planning failed: " + no_file, TAVRIK_ERROR_OS, ENOENT},
        {missing, 2, kWindow, "range planning failed: " + no_file, TAVRIK_ERROR_OS, ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        size_t count = kUntouched;
        EXPECT_EQ(tavrik_plan_partition_ranges(row.path.c_str(), 3, &kNewline, 1, row.mode,
                                               row.window, nullptr, 0, &count),
                  -1);
        EXPECT_EQ(last_error(), row.message);
        EXPECT_EQ(tavrik_last_error_kind(), row.kind);
        EXPECT_EQ(tavrik_last_os_error(), row.os_error);
        // The mmap mode has a different message, but its reason must be the same text as in the
        // other two modes.
        if (row.path == missing) {
            EXPECT_STREQ(tavrik_last_error_reason(), no_file.c_str());
        }
        // A failure during planning leaves count alone, just like a rejected argument.
        EXPECT_EQ(count, kUntouched);
    }
    // The window size matters only to the windowed mode.
    EXPECT_EQ(plan(path, 3, "\n", TAVRIK_SOURCE_MMAP, 4096).rc, 0);
    EXPECT_EQ(plan(path, 3, "\n", TAVRIK_SOURCE_PREAD, 4096).rc, 0);
}

TEST(PlanApi, InterruptedReadFailsThePlan) {
    TempDir dir;
    const std::string path = dir.write("records.txt", hundred_records());
    // Every read now reports EINTR. The call is not repeated until it succeeds: the interruption
    // ends the plan and reaches the caller as error 4. The window of 0 does not matter, because
    // the pread mode ignores it.
    SysOverride sys;
    sys->pread = [](int, void*, size_t, off_t) -> ssize_t {
        errno = EINTR;
        return -1;
    };
    size_t count = kUntouched;
    EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 3, &kNewline, 1, TAVRIK_SOURCE_PREAD, 0,
                                           nullptr, 0, &count),
              -1);
    EXPECT_EQ(last_error(), "range planning failed: Interrupted system call (os error 4)");
    EXPECT_EQ(count, kUntouched);
}

// The path's bytes reach the OS as given, so a name that is not UTF-8 still names its file.
TEST(PlanApi, NonUtf8PathOpensThatFile) {
    TempDir dir;
    // The byte 0xFF occurs in no valid UTF-8 text. The escape ends before the letter n, which is
    // not a hexadecimal digit.
    const std::string path = dir.write("bad\xFFname.txt", hundred_records());
    for (uint32_t mode : kModes) {
        SCOPED_TRACE(mode);
        const Planned planned = plan(path, 3, "\n", mode);
        EXPECT_EQ(planned.rc, 0) << last_error();
        EXPECT_EQ(planned.ranges, (Expected{{0, 340}, {340, 670}, {670, 1000}}));
    }
}

// Planning calls share nothing: threads planning the same file in different modes, some of
// them failing, each get their own answer and their own last error.
TEST(PlanApi, ConcurrentCallsAreIndependent) {
    TempDir dir;
    const std::string path = dir.write("records.txt", hundred_records());
    const std::string missing = dir.path() + "/missing";
    // The threads use path and missing by reference, so they must be joined before these strings
    // and the directory go out of scope.
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // For the same i, threads 0, 1 and 2 use three different modes, and each of them
                // goes through all modes as i grows.
                const uint32_t mode = (t + static_cast<uint32_t>(i)) % 3;
                ByteRange out[3];
                size_t count = 0;
                // Thread 3 fails in every round while the others succeed, so an error message
                // shared between threads would appear in the null checks below.
                if (t == 3) {
                    EXPECT_EQ(tavrik_plan_partition_ranges(missing.c_str(), 3, &kNewline, 1, 2,
                                                           kWindow, out, 3, &count),
                              -1);
                    EXPECT_EQ(last_error(),
                              "range planning failed: No such file or directory (os error 2)");
                    continue;
                }
                EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 3, &kNewline, 1, mode, kWindow,
                                                       out, 3, &count),
                          0);
                EXPECT_EQ(tavrik_last_error(), nullptr);
                EXPECT_EQ(Expected(out, out + count),
                          (Expected{{0, 340}, {340, 670}, {670, 1000}}));
            }
        });
    for (auto& th : threads)
        th.join();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIK_SANITIZED 1
#endif
#endif

// A pattern longer than the file can never be found: planning needs neither the pattern's bytes
// nor a buffer of its size, so one real byte stands in for a pattern of 2^62 bytes.
TEST(PlanApi, PatternLongerThanTheFileIsNeverRead) {
    TempDir dir;
    const std::string data = hundred_records();
    const std::string path = dir.write("records.txt", data);
    const uint8_t d = '\n';
    for (uint32_t mode : {TAVRIK_SOURCE_MMAP, TAVRIK_SOURCE_WINDOWED, TAVRIK_SOURCE_PREAD}) {
        size_t count = kUntouched;
        // Starts with a range that cannot be the answer, so the checks below prove that it was
        // overwritten.
        ByteRange out[1] = {{1, 2}};
        // Three partitions are requested, but without a delimiter there is nowhere to cut, so one
        // range covers the whole file.
        EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 3, &d, size_t{1} << 62, mode, kWindow,
                                               out, 1, &count),
                  0);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(out[0].start, 0u);
        EXPECT_EQ(out[0].end, data.size());
    }
}

TEST(PlanApi, NothingSurvivesAnyCall) {
    TempDir dir;
    std::string big(300000, 'x');
    // Line ends stand at 999, 8918 and so on, 7919 bytes apart. A sixteenth of the file is 18750
    // bytes, so every share contains a line end, and the file is more than four times as long as
    // the 65536-byte window.
    for (size_t i = 999; i < big.size(); i += 7919)
        big[i] = '\n';
    const std::string path = dir.write("big.txt", big);
    const std::string missing = dir.path() + "/missing";
    const int fds = tavrik::test::count_open_fds();
    // Takes each mode through success, a too small array and a missing file, and then tries a
    // window that is refused. Each of these ways out has to release whatever it acquired.
    auto run_all = [&] {
        for (uint32_t mode : kModes) {
            size_t count = 0;
            ByteRange out[64];
            EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 16, &kNewline, 1, mode, kWindow,
                                                   out, 64, &count),
                      0);
            EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 16, &kNewline, 1, mode, kWindow,
                                                   out, 1, &count),
                      -2);
            EXPECT_EQ(tavrik_plan_partition_ranges(missing.c_str(), 16, &kNewline, 1, mode, kWindow,
                                                   out, 64, &count),
                      -1);
        }
        size_t count = 0;
        EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 16, &kNewline, 1, 1, 4096, nullptr, 0,
                                               &count),
                  -1);
    };
    run_all();
    {
        // Reads and window mappings that fail part-way through a plan.
        SysOverride sys;
        // A static variable needs no capture, so the lambdas below remain convertible to plain
        // function pointers. Both share it, and every third call fails, whether it is a read or a
        // mapping.
        static int calls;
        // The static keeps its value when the test runs again in the same process, so it is reset
        // to make each run fail at the same points.
        calls = 0;
        sys->pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
            if (++calls % 3 == 0) {
                errno = EIO;
                return -1;
            }
            // The other calls go through to the system, so a plan can already hold real resources
            // when a later call fails.
            return tavrik::sys::real_calls().pread(fd, b, n, o);
        };
        sys->mmap = [](void* a, size_t n, int p, int f, int fd, off_t o) -> void* {
            if (++calls % 3 == 0) {
                errno = ENOMEM;
                return MAP_FAILED;
            }
            return tavrik::sys::real_calls().mmap(a, n, p, f, fd, o);
        };
        int failures = 0;
        for (int i = 0; i < 6; ++i) {
            for (uint32_t mode : {TAVRIK_SOURCE_WINDOWED, TAVRIK_SOURCE_PREAD}) {
                size_t count = 0;
                const int32_t rc = tavrik_plan_partition_ranges(path.c_str(), 16, &kNewline, 1,
                                                                mode, kWindow, nullptr, 0, &count);
                // With no array the only regular answer is -2, and an injected error gives -1.
                // Which one comes depends on where the shared counter stands when the plan starts.
                EXPECT_TRUE(rc == -1 || rc == -2) << rc;
                failures += rc == -1;
            }
        }
        // Without at least one injected failure, the leak checks below would say nothing about
        // plans that break off half-way.
        EXPECT_GT(failures, 0);
    }
    // Compared after the block has ended, so the descriptors of the normal and the broken-off
    // plans are checked together.
    EXPECT_EQ(tavrik::test::count_open_fds(), fds);
    // Searching for the directory path covers every file the test wrote, whichever mode mapped it.
    EXPECT_EQ(tavrik::test::count_mappings_of(dir.path()), 0);
}

} // namespace
