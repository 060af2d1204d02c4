// Checking an input without planning it: what planning would refuse, refused the same way, and
// the identity of what it would read; and what the build holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::test::TempDir;

std::string last_error() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

// struct_size has to be set before the call, because the library refuses a struct it considers too
// small. EXPECT is used since gtest's ASSERT macros can't return from a function with a result;
// after a failure the caller goes on with whatever the struct holds.
tavrik_file_identity identity_of(const tavrik_input& in) {
    tavrik_file_identity id{};
    id.struct_size = sizeof id;
    EXPECT_EQ(tavrik_check_input(&in, &id), 0) << last_error();
    return id;
}

TEST(InputCheck, GivesTheIdentityOfARegularFile) {
    TempDir dir;
    const std::string path = dir.write("f", "a\nbc\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const tavrik_file_identity id = identity_of(tavrik_path_input(path.c_str(), 2, 0));
    EXPECT_EQ(id.struct_size, sizeof id);
    EXPECT_EQ(id.size, 5u);
    EXPECT_EQ(id.inode, st.st_ino);
    EXPECT_EQ(id.device, st.st_dev);
    // The seconds are widened to 64 bits before multiplying, as today's values in nanoseconds are
    // around 1.7e18: far beyond 32 bits but within int64_t.
    EXPECT_EQ(id.mtime_ns, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
    EXPECT_EQ(id.ctime_ns, int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);
    EXPECT_EQ(tavrik_last_error(), nullptr);

    // The descriptor names the same file; it stays open and unmoved.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const tavrik_file_identity by_fd = identity_of(tavrik_fd_input(fd, 0, 0));
    EXPECT_EQ(by_fd.inode, id.inode);
    // One call checks both promises: lseek would return -1 on a closed descriptor and a non-zero
    // offset if the check had read through it.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);

    // A rewrite of the same size with its modification time put back still changes ctime.
    dir.write("f", "x\nyz\n");
    // Uses the times from the first stat. utimensat can restore mtime but not ctime, which the
    // kernel sets itself on such a change, and that is why the identity carries both.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const tavrik_file_identity after = identity_of(tavrik_path_input(path.c_str(), 2, 0));
    EXPECT_EQ(after.size, id.size);
    EXPECT_EQ(after.mtime_ns, id.mtime_ns);
    EXPECT_NE(after.ctime_ns, id.ctime_ns);

    // A reader has a size only; NULL asks for no identity.
    const tavrik_input reader = tavrik_reader_input(
        [](void*, uint64_t, uint8_t*, size_t) -> int64_t { return 0; }, nullptr, 42);
    // The callback reports end of data at once, yet the size is the 42 passed in: the check takes
    // the caller's promise and doesn't measure the data.
    EXPECT_EQ(identity_of(reader).size, 42u);
    EXPECT_EQ(tavrik_check_input(&reader, nullptr), 0);
}

// Several rows hold two faults to show which is reported first: the bad mode comes with a missing
// path and the small window with a directory, and both are refused as arguments before the file's
// own state matters.
TEST(InputCheck, RefusesWhatPlanningRefusesWithItsFieldAndReason) {
    TempDir dir;
    const std::string missing = dir.path() + "/missing";
    const std::string fifo = dir.path() + "/fifo";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a check
    // that blocked would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    tavrik_input windowed = tavrik_path_input(dir.path().c_str(), TAVRIK_SOURCE_WINDOWED, 4096);
    struct Row {
        const char* what;
        tavrik_input in;
        const char* message;
        int32_t kind;
        int32_t field;
        // 0 for argument errors. A file of the wrong kind still gets an errno, EISDIR or ENODEV,
        // although no system error text appears in its message.
        int os_error;
    };
    const Row rows[] = {
        {"null path", tavrik_path_input(nullptr, 2, 0), "path is null", TAVRIK_ERROR_ARGUMENT,
         TAVRIK_FIELD_PATH, 0},
        {"bad mode", tavrik_path_input(missing.c_str(), 5, 0),
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)", TAVRIK_ERROR_ARGUMENT,
         TAVRIK_FIELD_SOURCE_MODE, 0},
        {"small window", windowed, "input check failed: window_bytes must be at least 64 KiB",
         TAVRIK_ERROR_ARGUMENT, TAVRIK_FIELD_WINDOW_BYTES, 0},
        {"missing", tavrik_path_input(missing.c_str(), 0, 0),
         "input check failed: No such file or directory (os error 2)", TAVRIK_ERROR_OS,
         TAVRIK_FIELD_PATH, ENOENT},
        {"directory", tavrik_path_input(dir.path().c_str(), 2, 0),
         "input check failed: not a regular file: directory", TAVRIK_ERROR_NOT_REGULAR_FILE,
         TAVRIK_FIELD_PATH, EISDIR},
        {"FIFO, never blocking", tavrik_path_input(fifo.c_str(), 2, 0),
         "input check failed: not a regular file: FIFO", TAVRIK_ERROR_NOT_REGULAR_FILE,
         TAVRIK_FIELD_PATH, ENODEV},
        {"bad fd", tavrik_fd_input(-1, 2, 0), "fd must be >= 0", TAVRIK_ERROR_ARGUMENT,
         TAVRIK_FIELD_FD, 0},
        {"closed fd", tavrik_fd_input(999, 2, 0),
         "input check failed: Bad file descriptor (os error 9)", TAVRIK_ERROR_OS, TAVRIK_FIELD_FD,
         EBADF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        tavrik_file_identity id{};
        id.struct_size = sizeof id;
        // A marker that none of the rows could produce, to show that a refusal writes nothing.
        // struct_size is valid here, so the refusal must come from the input.
        id.size = 77;
        EXPECT_EQ(tavrik_check_input(&row.in, &id), -1);
        EXPECT_EQ(last_error(), row.message);
        // Message, kind, field and OS code describe the same failure and are read one after
        // another, so reading one must not clear the others.
        EXPECT_EQ(tavrik_last_error_kind(), row.kind);
        EXPECT_EQ(tavrik_last_error_field(), row.field);
        EXPECT_EQ(tavrik_last_os_error(), row.os_error);
        EXPECT_EQ(id.size, 77u); // untouched
    }
    // A null identity is allowed, so the null input is the only fault here.
    EXPECT_EQ(tavrik_check_input(nullptr, nullptr), -1);
    EXPECT_EQ(last_error(), "input is null");
    EXPECT_EQ(tavrik_last_error_field(), TAVRIK_FIELD_INPUT);
    tavrik_file_identity small{};
    small.struct_size = 8;
    // The current directory would be refused as not a regular file; getting the struct_size
    // message instead shows that the output struct is checked first.
    const tavrik_input dot = tavrik_path_input(".", 2, 0);
    EXPECT_EQ(tavrik_check_input(&dot, &small), -1);
    EXPECT_EQ(last_error(), "identity.struct_size is too small");
    // Nothing stays open.
    const int before = tavrik::test::count_open_fds();
    const std::string g = dir.write("g", "x");
    const tavrik_input file = tavrik_path_input(g.c_str(), 2, 0);
    EXPECT_EQ(tavrik_check_input(&file, nullptr), 0);
    // The check has to close the file it opened itself, also when no identity is asked for.
    EXPECT_EQ(tavrik::test::count_open_fds(), before);
}

TEST(BuildInfo, NamesTheKernelsInUse) {
    tavrik_build_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(tavrik_get_build_info(&info), 0) << last_error();
    // Masks the four lowest bits, so a build with more kernels still passes.
    EXPECT_EQ(info.kernels_built & 0xfu, 0xfu);
    // The portable kernel runs anywhere; the one in use is one this CPU can run.
    EXPECT_NE(info.kernels_usable & (1u << TAVRIK_KERNEL_WORD), 0u);
    // kernels_usable is a bit set, while search_kernel and csv_kernel are bit positions in it,
    // hence the shifts.
    EXPECT_NE(info.kernels_usable & (1u << info.search_kernel), 0u);
    EXPECT_NE(info.kernels_usable & (1u << info.csv_kernel), 0u);
    // The two may differ, as in "avx512/csv-avx2", but the CSV kernel never ranks above the search
    // kernel.
    EXPECT_LE(info.csv_kernel, info.search_kernel);
    ASSERT_NE(info.kernels_in_use, nullptr);
    // rfind with position 0 can match only at the start, so a result of 0 is a prefix test;
    // otherwise it gives npos.
    EXPECT_EQ(std::string(info.kernels_in_use).rfind(tavrik_kernel_name(info.search_kernel), 0),
              0u); // "avx512/csv-avx2" starts with its search kernel's name
    EXPECT_STREQ(tavrik_kernel_name(TAVRIK_KERNEL_AVX2), "avx2");
    // An unknown number gives null, so callers must check before printing the name.
    EXPECT_EQ(tavrik_kernel_name(99), nullptr);

    // A newer caller's longer struct gets zeros past what this library knows.
    struct {
        tavrik_build_info info;
        uint64_t later;
    } longer{};
    // Declares the whole outer struct as the caller's size, so the library sees the field after
    // info as part of a longer version of its own struct.
    longer.info.struct_size = sizeof longer;
    // Starts non-zero so that the 0 expected below must have been written by the library.
    longer.later = 5;
    ASSERT_EQ(tavrik_get_build_info(&longer.info), 0);
    // The caller's size stays in place and isn't cut down to the size the library knows.
    EXPECT_EQ(longer.info.struct_size, sizeof longer);
    EXPECT_EQ(longer.later, 0u);
    tavrik_build_info small{};
    // Longer structs are accepted but too short ones refused, since filling them would write past
    // the caller's memory.
    small.struct_size = 4;
    EXPECT_EQ(tavrik_get_build_info(&small), -1);
    EXPECT_EQ(last_error(), "build_info.struct_size is too small");
    EXPECT_EQ(tavrik_get_build_info(nullptr), -1);
    EXPECT_EQ(last_error(), "out is null");
}

} // namespace
