/*
 * Checks how a windowed file mapping places, reuses, replaces and releases the one view its reads
 * copy from. The fixture sends the library's mmap and munmap calls through counting hooks, so a
 * test can tell a read served from the present view from one that mapped anew. Tests read mainly
 * through a helper that compares the bytes with a pattern computed from their offsets. The
 * expected views start at the multiple of 65536 at or below the read's offset, reach one window
 * past that offset (or the whole read, if larger) and stop at the end of the file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mmap/windowed_mmap_file.h"
#include "source/windowed_mmap_source.h"
#include "support/sys_override.h"
#include "support/test_files.h"

namespace tavrik {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// type it prints. The end is exclusive.
static void PrintTo(const WindowedMmapFile::ViewSpan& v, std::ostream* os) {
    *os << "view [" << v.offset << ", " << v.offset + v.len << ")";
}
} // namespace tavrik

namespace {

using tavrik::UniqueFd;
using tavrik::WindowedMmapFile;
using tavrik::test::SysOverride;
using tavrik::test::TempDir;
using View = WindowedMmapFile::ViewSpan;

// Exactly 16 windows, so the last aligned view starts at 983040.
constexpr uint64_t kFileLen = 1048576;
constexpr uint64_t kWindow = 65536;

// The i / 251 term keeps the pattern from repeating every 256 bytes. Offsets one window apart
// differ by 5 or 6 modulo 256, so bytes copied from the wrong window are noticed.
uint8_t byte_at(uint64_t i) {
    return static_cast<uint8_t>((i * 7 + i / 251) % 256);
}

std::string patterned(uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(byte_at(i));
    return s;
}

UniqueFd open_ro(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY));
}

// Counts the mappings and unmappings the library makes, and can fail the next mapping.
class WindowedMmapFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        maps = unmaps = 0;
        fail_next_map = false;
        sys_->mmap = [](void* a, size_t n, int p, int f, int fd, off_t o) -> void* {
            // The exchange clears the flag, so one mapping fails and the next works again. The
            // failure returns before the count, so maps holds successful mappings only.
            if (std::exchange(fail_next_map, false)) {
                errno = ENOMEM;
                return MAP_FAILED;
            }
            ++maps;
            return tavrik::sys::real_calls().mmap(a, n, p, f, fd, o);
        };
        sys_->munmap = [](void* a, size_t n) {
            ++unmaps;
            return tavrik::sys::real_calls().munmap(a, n);
        };
        path_ = dir_.write("f", patterned(kFileLen));
    }

    // Reads and checks the bytes; returns the count.
    static uint64_t read(const WindowedMmapFile& f, uint64_t offset, size_t size) {
        std::vector<uint8_t> buf(size, 0xEE);
        auto got = f.read_at(offset, buf);
        EXPECT_TRUE(got.has_value()) << got.error().text();
        if (!got.has_value()) return 0;
        // Only the first wrong byte is reported, as one misplaced view would otherwise give
        // thousands of failures.
        for (uint64_t i = 0; i < got.value(); ++i)
            if (buf[i] != byte_at(offset + i)) {
                ADD_FAILURE() << "wrong byte at " << offset + i;
                break;
            }
        return got.value();
    }

    // The hooks capture nothing and reach these as statics. They outlive each test, so SetUp has
    // to reset them.
    static inline int maps, unmaps;
    static inline bool fail_next_map;
    SysOverride sys_;
    TempDir dir_;
    std::string path_;
};

TEST_F(WindowedMmapFileTest, ViewPlacementAndReuse) {
    WindowedMmapFile f(open_ro(path_), kFileLen, kWindow);
    EXPECT_EQ(f.current_view(), std::nullopt);

    EXPECT_EQ(read(f, 0, 4096), 4096u);
    EXPECT_EQ(f.current_view(), (View{0, 65536}));
    EXPECT_EQ(read(f, 4096, 4096), 4096u);
    EXPECT_EQ(read(f, 61440, 4096), 4096u); // ends exactly at the view's end
    EXPECT_EQ(maps, 1);
    EXPECT_EQ(unmaps, 0);

    EXPECT_EQ(read(f, 61441, 4096), 4096u); // one byte past it
    // The read ends at 65537, outside the view. 61441 rounds down to 0, and the new view reaches
    // 61441 + 65536.
    EXPECT_EQ(f.current_view(), (View{0, 65536 + 61441}));
    EXPECT_EQ(maps, 2);
    EXPECT_EQ(unmaps, 1);

    // A read below the view maps anew even though the two overlap.
    EXPECT_EQ(read(f, 200000, 100), 100u);
    // 200000 rounds down to 196608, which leaves 3392 bytes before the offset in addition to the
    // window.
    EXPECT_EQ(f.current_view(), (View{196608, 3392 + 65536}));
    EXPECT_EQ(read(f, 196600, 10), 10u);
    EXPECT_EQ(f.current_view(), (View{131072, 65528 + 65536}));
    EXPECT_EQ(maps, 4);
    EXPECT_EQ(unmaps, 3);
}

TEST_F(WindowedMmapFileTest, FirstViews) {
    struct Case {
        uint64_t offset;
        size_t size;
        uint64_t count;
        View view;
    };
    // In the first row 70000 rounds down to 65536, and the length is 4464 + 65536, which happens
    // to be 70000 as well.
    const Case cases[] = {
        {70000, 100, 100, {65536, 70000}},
        {1040000, 20000, 8576, {983040, 65536}},    // cut at the end of the file
        {200000, 300000, 300000, {196608, 303392}}, // read larger than the window
        {kFileLen - 1, 1, 1, {983040, 65536}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // A new object for each row, so no earlier view can serve the read.
        WindowedMmapFile f(open_ro(path_), kFileLen, kWindow);
        EXPECT_EQ(read(f, c.offset, c.size), c.count);
        EXPECT_EQ(f.current_view(), c.view);
    }
}

TEST_F(WindowedMmapFileTest, NothingToReadMapsNothing) {
    WindowedMmapFile f(open_ro(path_), kFileLen, kWindow);
    EXPECT_EQ(read(f, 0, 0), 0u);
    EXPECT_EQ(read(f, kFileLen, 10), 0u);
    // Offset plus size would wrap round to 9 here, so a bounds check based on that sum would take
    // the read for one inside the file.
    EXPECT_EQ(read(f, UINT64_MAX, 10), 0u);
    EXPECT_EQ(maps, 0);

    const std::string empty = dir_.write("empty", "");
    {
        // mmap refuses a length of zero, so an empty file has to work without any mapping.
        const tavrik::WindowedMmapSource source(open_ro(empty), 0, kWindow);
        EXPECT_EQ(source.len(), 0u);
        EXPECT_TRUE(source.is_empty());
        EXPECT_FALSE(source.as_slice().has_value());
        uint8_t buf[8];
        auto got = source.read_at(0, buf);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got.value(), 0u);
    }
    EXPECT_EQ(maps, 0);
    EXPECT_EQ(unmaps, 0);
}

TEST_F(WindowedMmapFileTest, FailedMappingKeepsTheOldView) {
    WindowedMmapFile f(open_ro(path_), kFileLen, kWindow);
    EXPECT_EQ(read(f, 0, 4096), 4096u);
    fail_next_map = true;
    std::vector<uint8_t> buf(100, 0xEE);
    // 500000 lies outside the view [0, 65536), which forces the mapping that fails. The old view
    // must go only once its replacement exists.
    auto got = f.read_at(500000, buf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "Cannot allocate memory (os error 12)");
    EXPECT_EQ(buf, std::vector<uint8_t>(100, 0xEE));
    EXPECT_EQ(f.current_view(), (View{0, 65536}));
    EXPECT_EQ(read(f, 8192, 4096), 4096u);
    EXPECT_EQ(maps, 1);
    EXPECT_EQ(unmaps, 0);
}

// A length no seek can report lets a read reach offsets the mapping call cannot take; the read
// is refused before anything is mapped.
TEST_F(WindowedMmapFileTest, OffsetBeyondSignedRangeIsRefused) {
    // The claimed length puts 2^63, one more than the largest signed offset, inside the file.
    // Otherwise the read would just return 0 bytes.
    const WindowedMmapFile f(open_ro(path_), UINT64_MAX, kWindow);
    uint8_t buf[4] = {1, 2, 3, 4};
    auto got = f.read_at(uint64_t{1} << 63, buf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), tavrik::IoError::Kind::InvalidInput);
    EXPECT_EQ(got.error().text(), "offset exceeds i64");
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(maps, 0);
    EXPECT_EQ(f.current_view(), std::nullopt);
}

TEST_F(WindowedMmapFileTest, ReleaseUnmapsAndCloses) {
    const int fds = tavrik::test::count_open_fds();
    {
        WindowedMmapFile f(open_ro(path_), kFileLen, kWindow);
        EXPECT_EQ(read(f, 300000, 10), 10u);
        EXPECT_EQ(read(f, 900000, 10), 10u);
        // The second read lies outside the first view, so a single mapping shows that views are
        // replaced and do not pile up.
        EXPECT_EQ(tavrik::test::count_mappings_of(path_), 1);
    }
    EXPECT_EQ(maps, unmaps);
    EXPECT_EQ(tavrik::test::count_mappings_of(path_), 0);
    EXPECT_EQ(tavrik::test::count_open_fds(), fds);
}

// Reads from several threads at once are serialised on the view's lock; none may copy out of a
// view that another is unmapping.
TEST_F(WindowedMmapFileTest, ConcurrentReaders) {
    const WindowedMmapFile f(open_ro(path_), kFileLen, kWindow);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&f, t] {
            // Seeding with the thread's number gives each thread its own sequence, the same on
            // every run.
            std::mt19937_64 rng(t);
            for (int i = 0; i < 100; ++i) {
                const uint64_t offset = rng() % kFileLen;
                const size_t size = 1 + rng() % 8000;
                const uint64_t expected = std::min<uint64_t>(size, kFileLen - offset);
                if (read(f, offset, size) != expected) ADD_FAILURE() << "short read";
            }
        });
    // The threads hold a reference to f, so they must end before it is destroyed.
    for (auto& th : threads)
        th.join();
}

} // namespace
