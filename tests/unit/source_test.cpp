/*
 * Checks what a `ByteSource` promises its readers, on a mapped file and on one read with `pread`.
 * The shared tests receive a function that opens the source, so both kinds meet the same offsets,
 * buffer sizes and empty file. Separate tests cover what differs: whether the contents can be seen
 * as a slice, and how the `pread` source behaves when its file changes, when transfers are partial
 * and when a call fails. System calls are replaced through `SysOverride` where a test has to count
 * them or make them fail.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mmap/mmap_file.h"
#include "source/mmap_source.h"
#include "source/pread_source.h"
#include "support/sys_override.h"
#include "support/test_files.h"

namespace {

using tavrik::ByteSource;
using tavrik::test::SysOverride;
using tavrik::test::TempDir;

std::unique_ptr<ByteSource> open_mmap(const std::string& path) {
    auto map = tavrik::MmapFile::open(path.c_str());
    if (!map) throw std::runtime_error("cannot map " + path);
    return std::make_unique<tavrik::MmapSource>(std::move(*map));
}

// The length is measured once here and handed to the source. `lseek` leaves the file position at
// the end, which does no harm because `pread` takes its own offset.
std::unique_ptr<ByteSource> open_pread(const std::string& path) {
    tavrik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw std::runtime_error("cannot open " + path);
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    return std::make_unique<tavrik::PreadSource>(std::move(fd), static_cast<uint64_t>(size));
}

using Opener = std::unique_ptr<ByteSource> (*)(const std::string&);

class EverySource : public ::testing::TestWithParam<Opener> {};

TEST_P(EverySource, ReadsKeepTheirPromises) {
    TempDir dir;
    const std::string data = "0123456789abcdefghij";
    const auto source = GetParam()(dir.write("f", data));
    ASSERT_EQ(source->len(), data.size());
    EXPECT_FALSE(source->is_empty());

    struct Case {
        uint64_t offset;
        size_t buffer;
        uint64_t count;
    };
    // A read returns the smaller of the buffer size and what remains: at 17 of 20 bytes, a buffer
    // of 10 gets 3. Offset `UINT64_MAX` catches a bound computed by addition, since adding 10
    // wraps to 9 and looks like a place inside the file.
    const Case cases[] = {
        {0, 0, 0},   {5, 0, 0},   {20, 10, 0}, {21, 10, 0}, {UINT64_MAX, 10, 0},
        {17, 10, 3}, {0, 20, 20}, {4, 6, 6},   {19, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", buffer " << c.buffer);
        std::vector<uint8_t> buf(c.buffer, '#');
        auto got = source->read_at(c.offset, buf);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got.value(), c.count);
        // `substr` throws when its start is past the end, so the offset is capped at the data's
        // size.
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(c.count)),
                  data.substr(std::min<uint64_t>(c.offset, data.size()), c.count));
        // `#` does not occur in the data, so any write past the returned count would show.
        EXPECT_EQ(std::string(buf.begin() + static_cast<long>(c.count), buf.end()),
                  std::string(c.buffer - c.count, '#'));
    }
}

TEST_P(EverySource, EmptyFile) {
    TempDir dir;
    const std::string path = dir.write("empty", "");
    std::unique_ptr<ByteSource> source;
    {
        // The override is in place before the source is opened, so neither opening nor reading an
        // empty file may call `pread`.
        SysOverride sys;
        sys->pread = [](int, void*, size_t, off_t) -> ssize_t {
            ADD_FAILURE() << "no read expected";
            return -1;
        };
        source = GetParam()(path);
        uint8_t buf[4];
        auto got = source->read_at(0, buf);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got.value(), 0u);
    }
    EXPECT_EQ(source->len(), 0u);
    EXPECT_TRUE(source->is_empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, EverySource, ::testing::Values(&open_mmap, &open_pread));

TEST(MmapSource, ShowsItsContentsEvenWhenEmpty) {
    TempDir dir;
    const auto full = open_mmap(dir.write("f", "abc"));
    ASSERT_TRUE(full->as_slice().has_value());
    EXPECT_EQ(std::string(full->as_slice()->begin(), full->as_slice()->end()), "abc");
    const auto empty = open_mmap(dir.write("e", ""));
    // An empty slice is not the same as no slice. Linux refuses to map zero bytes, so the empty
    // file is a case of its own.
    ASSERT_TRUE(empty->as_slice().has_value());
    EXPECT_TRUE(empty->as_slice()->empty());
}

TEST(PreadSource, ShowsNoContents) {
    TempDir dir;
    EXPECT_FALSE(open_pread(dir.write("f", "abc"))->as_slice().has_value());
}

// The length is fixed when the source is built: a shorter file reads short, a longer one is
// never read past the old end.
TEST(PreadSource, FileChangingUnderneath) {
    TempDir dir;
    const std::string path = dir.write("f", "0123456789");
    const auto source = open_pread(path);
    ASSERT_EQ(truncate(path.c_str(), 4), 0);
    uint8_t buf[10];
    // The buffer asks for 8 bytes that were there when the source was built. Only bytes 2 and 3
    // are left, and the short count is a success, as is the 0 at offset 6.
    auto got = source->read_at(2, buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), 2u);
    got = source->read_at(6, buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), 0u);

    dir.write("f", "0123456789ABCDEF");
    // The file now holds 8 bytes from offset 8, but the recorded length of 10 allows only 2.
    got = source->read_at(8, buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), 2u);
    EXPECT_EQ(source->len(), 10u);
}

TEST(PreadSource, PartialTransfersAreCompletedAndFailuresReported) {
    TempDir dir;
    const std::string data = "the quick brown fox jumps";
    const auto source = open_pread(dir.write("f", data));
    SysOverride sys;
    // Static, so that the replacement `pread` can reach them without a capture; they are reset
    // because statics outlive one run of the test.
    static int calls;
    static bool interrupt_next;
    calls = 0;
    interrupt_next = false;
    // At most three bytes per pread, and one EINTR on demand.
    sys->pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
        ++calls;
        // `exchange` clears the flag as it reads it, so exactly one call fails.
        if (std::exchange(interrupt_next, false)) {
            errno = EINTR;
            return -1;
        }
        return tavrik::sys::real_calls().pread(fd, b, std::min<size_t>(n, 3), o);
    };
    std::vector<uint8_t> buf(16);
    auto got = source->read_at(4, buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), 16u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), data.substr(4, 16));
    // 16 bytes at 3 per call take five full calls and one for the last byte; no further call is
    // made once the buffer is full.
    EXPECT_EQ(calls, 6);

    // An interrupted read is not retried; the same call made again succeeds.
    interrupt_next = true;
    calls = 0;
    got = source->read_at(0, buf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().os_error(), EINTR);
    EXPECT_EQ(got.error().text(), "Interrupted system call (os error 4)");
    EXPECT_EQ(calls, 1);
    got = source->read_at(0, buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), 16u);
}

} // namespace
