// Planning through a caller's descriptor or reader, records that stay whole for delimiters that
// overlap themselves, delimiters around the scan buffer's size, and files that change.
// The legacy functions of one rule or one source each are tested here too, on purpose.
#define TAVRIK_DISABLE_DEPRECATE_WARNINGS
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/naive_reference.h"
#include "support/sys_override.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::test::SysOverride;
using tavrik::test::TempDir;

constexpr uint32_t kModes[] = {TAVRIK_SOURCE_MMAP, TAVRIK_SOURCE_WINDOWED, TAVRIK_SOURCE_PREAD};
constexpr size_t kBuffer = 1048576; // the planner's largest read

std::string last_error() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

using Cuts = std::vector<std::pair<uint64_t, uint64_t>>;

Cuts to_cuts(const std::vector<ByteRange>& r, size_t n) {
    Cuts out;
    for (size_t i = 0; i < n; ++i)
        out.emplace_back(r[i].start, r[i].end);
    return out;
}

Cuts to_cuts(const tavrik::Ranges& r) {
    Cuts out;
    for (const auto& x : r)
        out.emplace_back(x.start, x.end);
    return out;
}

const uint8_t* bytes(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Plans through a path, or fails the test.
Cuts plan_path(const std::string& path, size_t n, std::string_view delim, uint32_t mode) {
    std::vector<ByteRange> out(n + 1);
    size_t count = 0;
    const int32_t rc = tavrik_plan_partition_ranges(path.c_str(), n, bytes(delim), delim.size(),
                                                    mode, 65536, out.data(), out.size(), &count);
    EXPECT_EQ(rc, 0) << last_error();
    return rc == 0 ? to_cuts(out, count) : Cuts{};
}

// The handle's partitions of the same file.
Cuts partition_handle(const std::string& path, size_t n, std::string_view delim) {
    CEngineHandle* h = tavrik_open(path.c_str());
    EXPECT_NE(h, nullptr);
    const size_t k = tavrik_partition_records_pattern(h, n, bytes(delim), delim.size());
    std::vector<ByteRange> out(k);
    for (size_t i = 0; i < k; ++i)
        EXPECT_EQ(tavrik_get_range(h, i, &out[i]), 0);
    tavrik_free(h);
    return to_cuts(out, k);
}

// A reader over a string that counts its calls; fail_errno makes every call fail.
struct StringReader {
    std::string data;
    size_t calls = 0;
    int64_t fail_with = 0;
    static int64_t read(void* context, uint64_t offset, uint8_t* buf, size_t len) {
        auto* self = static_cast<StringReader*>(context);
        ++self->calls;
        if (self->fail_with != 0) return self->fail_with;
        if (offset >= self->data.size()) return 0;
        const size_t n = std::min<size_t>(len, self->data.size() - offset);
        std::memcpy(buf, self->data.data() + offset, n);
        return static_cast<int64_t>(n);
    }
};

int32_t plan_reader(StringReader& r, uint64_t size, size_t n, std::string_view delim,
                    Cuts* out_cuts) {
    std::vector<ByteRange> out(n + 1);
    size_t count = 0;
    const int32_t rc =
        tavrik_plan_partition_ranges_reader(StringReader::read, &r, size, n, bytes(delim),
                                            delim.size(), out.data(), out.size(), &count);
    if (rc == 0 && out_cuts != nullptr) *out_cuts = to_cuts(out, count);
    return rc;
}

// Paragraphs separated by blank lines, with runs of extra newlines: "\n\n" overlaps itself.
std::string paragraphs() {
    std::string s;
    for (int i = 0; i < 300; ++i) {
        s += "line " + std::to_string(i) + "\nmore " + std::to_string(i * 7 % 13);
        s += std::string(2 + i % 5, '\n');
    }
    return s;
}

// Whatever the number of parts and the way in, a self-overlapping delimiter cuts only at the
// record ends of one left-to-right reading of the whole file, so the records never change.
TEST(PlanSources, SelfOverlappingDelimitersKeepRecordsWhole) {
    TempDir dir;
    for (const std::string delim : {"\n\n", "\r\n\r\n", "aa", "aba"}) {
        std::string data = paragraphs();
        if (delim != "\n\n") {
            std::string mapped;
            for (char c : data)
                mapped += c == '\n' ? delim.substr(0, delim.size() / 2 + 1) : std::string(1, c);
            data = mapped;
        }
        const std::string path = dir.write("p.txt", data);
        for (size_t n : {1, 3, 16, 61}) {
            SCOPED_TRACE(testing::Message() << "delimiter length " << delim.size() << ", n " << n);
            const Cuts want = to_cuts(tavrik::test::naive_partitions(data, n, delim));
            for (uint32_t mode : kModes)
                EXPECT_EQ(plan_path(path, n, delim, mode), want) << "mode " << mode;
            EXPECT_EQ(partition_handle(path, n, delim), want);
            StringReader r{data};
            Cuts got;
            ASSERT_EQ(plan_reader(r, data.size(), n, delim, &got), 0) << last_error();
            EXPECT_EQ(got, want);
        }
    }
}

// Delimiters just under, at and past the scan buffer, and twice it, in every mode.
TEST(PlanSources, DelimitersAroundTheScanBufferSize) {
    TempDir dir;
    for (size_t m : {kBuffer - 1, kBuffer, kBuffer + 1, 2 * kBuffer}) {
        std::string delim(m, 'd');
        delim[m / 2] = 'e';
        const std::string data =
            std::string(3 * kBuffer + 5, 'x') + delim + "tail" + delim + std::string(1000, 'y');
        const std::string path = dir.write("big.txt", data);
        // Two occurrences, at a and b: each target moves to the end of the first one that starts
        // at or after it (or stays at an end it hits), as the naive reference would say, which
        // itself is too slow for delimiters this long under a sanitizer.
        const uint64_t a = 3 * kBuffer + 5, b = a + m + 4, len = data.size();
        Cuts want;
        uint64_t prev = 0;
        for (uint64_t i = 1; i < 4 && prev < len; ++i) {
            const uint64_t t = i * len / 4;
            if (t <= prev) continue;
            const uint64_t cut = t <= a || t == a + m ? a + m : t <= b || t == b + m ? b + m : len;
            want.emplace_back(prev, cut);
            prev = cut;
        }
        if (prev < len) want.emplace_back(prev, len);
        ASSERT_GE(want.size(), 2u);
        for (uint32_t mode : kModes) {
            SCOPED_TRACE(testing::Message() << "delimiter " << m << ", mode " << mode);
            EXPECT_EQ(plan_path(path, 4, delim, mode), want);
        }
    }
}

// The caller plans and reads one file: renaming another file over the path after opening
// changes nothing, and the descriptor stays open and usable.
TEST(PlanSources, DescriptorPlansTheFileItWasOpenedOn) {
    TempDir dir;
    const std::string path = dir.write("data.txt", "aaaa\nbbbb\ncccc\ndddd\n");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string other = dir.write("other.txt", "x\nyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n");
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    const uint8_t nl = '\n';
    for (uint32_t mode : kModes) {
        SCOPED_TRACE(mode);
        ByteRange out[4] = {};
        size_t count = 0;
        ASSERT_EQ(tavrik_plan_partition_ranges_fd(fd, 2, &nl, 1, mode, 65536, out, 4, &count), 0)
            << last_error();
        EXPECT_EQ(to_cuts(std::vector<ByteRange>(out, out + count), count),
                  (Cuts{{0, 10}, {10, 20}}));
    }
    char c = 0;
    EXPECT_EQ(pread(fd, &c, 1, 5), 1);
    EXPECT_EQ(c, 'b');
    close(fd);

    size_t count = 0;
    EXPECT_EQ(tavrik_plan_partition_ranges_fd(-1, 2, &nl, 1, 2, 0, nullptr, 0, &count), -1);
    EXPECT_EQ(last_error(), "fd must be >= 0");
    EXPECT_EQ(tavrik_plan_partition_ranges_fd(fd, 2, &nl, 1, 2, 0, nullptr, 0, &count), -1);
    EXPECT_EQ(last_error(), "range planning failed: Bad file descriptor (os error 9)");
    EXPECT_EQ(tavrik_last_os_error(), EBADF);
}

TEST(PlanSources, ReaderArgumentsAndFailures) {
    StringReader r{"aaaa\nbbbb\ncccc\ndddd\n"};
    const uint8_t nl = '\n';
    size_t count = 7;
    ByteRange out[2];
    struct Row {
        tavrik_read_fn read;
        const uint8_t* delimiter;
        size_t delimiter_len;
        ByteRange* out;
        size_t capacity;
        size_t* count;
        size_t n;
        const char* message;
    } rows[] = {
        {nullptr, &nl, 1, out, 2, &count, 2, "read is null"},
        {StringReader::read, &nl, 0, out, 2, &count, 2, "delimiter_len must be > 0"},
        {StringReader::read, nullptr, 1, out, 2, &count, 2, "delimiter is null"},
        {StringReader::read, &nl, 1, out, 2, nullptr, 2, "out_count is null"},
        {StringReader::read, &nl, 1, nullptr, 2, &count, 2,
         "out_ranges is null with non-zero capacity"},
        {StringReader::read, &nl, 1, out, 2, &count, 0, "requested_partitions must be > 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(tavrik_plan_partition_ranges_reader(row.read, &r, r.data.size(), row.n,
                                                      row.delimiter, row.delimiter_len, row.out,
                                                      row.capacity, row.count),
                  -1);
        EXPECT_EQ(last_error(), row.message);
        EXPECT_EQ(count, 7u);
    }
    EXPECT_EQ(r.calls, 0u);

    r.fail_with = -EIO;
    EXPECT_EQ(plan_reader(r, r.data.size(), 2, "\n", nullptr), -1);
    EXPECT_EQ(last_error(),
              "range planning failed: read failed at offset 9: Input/output error (os error 5)");
    EXPECT_EQ(tavrik_last_os_error(), EIO);
    r.fail_with = -1000000;
    EXPECT_EQ(plan_reader(r, r.data.size(), 2, "\n", nullptr), -1);
    EXPECT_EQ(last_error(),
              "range planning failed: read failed at offset 9: the reader reported an error");
    EXPECT_EQ(tavrik_last_os_error(), 0);

    // Data that ends before the promised size is a changed file, not short ranges.
    r.fail_with = 0;
    EXPECT_EQ(plan_reader(r, 40, 4, "\n", nullptr), -1);
    EXPECT_EQ(last_error(), "range planning failed: file changed during planning");
}

// A remote reader pays per request: planning asks for about one read per cut.
TEST(PlanSources, ReaderReadsOnlyAroundTheCuts) {
    for (std::string_view delim : {std::string_view("\n"), std::string_view("\n\n")}) {
        // Lines, and for "\n\n" paragraphs of twenty lines with one or two blank lines after.
        StringReader r;
        for (size_t i = 0; r.data.size() < (64u << 20); ++i) {
            r.data += "a record of some length, " + std::to_string(i) + "\n";
            if (delim.size() == 2 && i % 20 == 19) r.data += std::string(1 + i % 2, '\n');
        }
        Cuts got;
        ASSERT_EQ(plan_reader(r, r.data.size(), 64, delim, &got), 0) << last_error();
        EXPECT_EQ(got, to_cuts(tavrik::test::naive_partitions(r.data, 64, delim)));
        EXPECT_LE(r.calls, 2u * 63) << "delimiter length " << delim.size();
    }
}

// A file that shrinks while a pread plan reads it fails the plan instead of giving ranges that
// tile its old size.
TEST(PlanSources, FileShrinkingDuringAPreadPlanFails) {
    TempDir dir;
    std::string data;
    while (data.size() < 200000)
        data += "record " + std::to_string(data.size()) + "\n";
    const std::string path = dir.write("shrinks.txt", data);
    static std::string s_path;
    s_path = path;
    SysOverride sys;
    sys->pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
        (void)truncate(s_path.c_str(), 1000);
        return tavrik::sys::real_calls().pread(fd, b, n, o);
    };
    const uint8_t nl = '\n';
    size_t count = 0;
    EXPECT_EQ(tavrik_plan_partition_ranges(path.c_str(), 8, &nl, 1, TAVRIK_SOURCE_PREAD, 0, nullptr,
                                           0, &count),
              -1);
    EXPECT_EQ(last_error(), "range planning failed: file changed during planning");
}

} // namespace
