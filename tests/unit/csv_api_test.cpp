// The CSV entry points agree with each other and with the naive parser, in every mode.
// The legacy functions of one rule or one source each are tested here too, on purpose.
#define TAVRIK_DISABLE_DEPRECATE_WARNINGS
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/naive_csv.h"
#include "support/sys_override.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::test::TempDir;
using Cuts = std::vector<std::pair<uint64_t, uint64_t>>;

// Plans record ranges of CSV data through a handle, a path, a descriptor and a read callback, and
// compares the cuts with those of a simple parser that serves as the reference. Results of
// different types are first turned into lists of start and end pairs, so one comparison fits them
// all. Further tests cover empty and shrinking files, a quote that never closes, and wrong
// arguments with their exact messages. The path functions are run in each of these source modes
// and must agree.
constexpr uint32_t kModes[] = {TAVRIK_SOURCE_MMAP, TAVRIK_SOURCE_WINDOWED, TAVRIK_SOURCE_PREAD};

std::string last_error() {
    // A missing message becomes visible text, since building a std::string from a null pointer is
    // undefined.
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

Cuts cuts_of(const tavrik::Ranges& r) {
    Cuts out;
    for (const auto& x : r)
        out.emplace_back(x.start, x.end);
    return out;
}

Cuts cuts_of(const ByteRange* r, size_t n) {
    Cuts out;
    for (size_t i = 0; i < n; ++i)
        out.emplace_back(r[i].start, r[i].end);
    return out;
}

// An export with multi-line quoted comments, escaped quotes and CRLF rows, over 1 MiB so that
// the streaming modes read it in several pieces.
std::string export_csv() {
    // The fixed seed gives the same data on each run, so a failing cut can be reproduced.
    std::mt19937_64 rng(7);
    std::string s = "id,name,comment\r\n";
    for (int i = 0; s.size() < (1u << 20) + 12345; ++i) {
        s += std::to_string(i) + ",name " + std::to_string(i % 97) + ",";
        // The rows take turns: a plain field, a quoted newline and comma, then doubled quotes
        // around a blank CRLF line. A cut at any of the newlines inside quotes would split a
        // record.
        switch (i % 4) {
        case 0:
            s += "plain";
            break;
        case 1:
            s += "\"line one\nline two, with a comma\"";
            break;
        case 2:
            s += "\"she said \"\"hi\"\"\r\n\r\nand left\"";
            break;
        default:
            // This quote stands inside an unquoted field and is plain text. Taken as an opening
            // quote, it would swallow the newline that ends the row.
            s += "5\"3 tall";
            break;
        }
        // Mixed row endings mean that a record may end in one or two bytes, and the cut has to
        // come after both of them.
        s += rng() % 2 == 0 ? "\r\n" : "\n";
    }
    return s;
}

struct StringReader {
    const std::string* data;
    // Serves reads at any offset from the string: fewer bytes than asked for near the end, and 0
    // at or past it. The check comes first because the subtraction below it would wrap around for
    // a larger offset.
    static int64_t read(void* c, uint64_t offset, uint8_t* buf, size_t len) {
        const std::string& d = *static_cast<StringReader*>(c)->data;
        if (offset >= d.size()) return 0;
        const size_t n = std::min<size_t>(len, d.size() - offset);
        std::memcpy(buf, d.data() + offset, n);
        return static_cast<int64_t>(n);
    }
};

// The reference parser finds the record ends once, and the expected cuts for each partition count
// are derived from them. Each entry point must then give exactly these ranges, not merely valid
// ones.
TEST(CsvApi, EveryEntryPointCutsAtRecordEnds) {
    TempDir dir;
    const std::string data = export_csv();
    const std::string path = dir.write("export.csv", data);
    const auto naive = tavrik::test::naive_csv(data);
    // If the generated data ended inside quotes, the planners would refuse it and the comparisons
    // below would mean nothing.
    ASSERT_FALSE(naive.unterminated_quote);
    CEngineHandle* h = tavrik_open(path.c_str());
    ASSERT_NE(h, nullptr);
    for (size_t n : {1, 2, 7, 64}) {
        SCOPED_TRACE(n);
        const Cuts want =
            cuts_of(tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), n));
        // The ranges go into the table of the handle and only their count is returned, so they are
        // copied out before the next scan on h replaces them.
        const size_t k = tavrik_partition_records_csv(h, n, '"', ',');
        std::vector<ByteRange> got(k);
        for (size_t i = 0; i < k; ++i)
            ASSERT_EQ(tavrik_get_range(h, i, &got[i]), 0);
        EXPECT_EQ(cuts_of(got.data(), k), want) << "handle";

        // Has room for n ranges, the most that can be asked for; count tells how many were
        // written, and only those are compared.
        std::vector<ByteRange> out(n);
        size_t count = 0;
        for (uint32_t mode : kModes) {
            ASSERT_EQ(tavrik_plan_partition_ranges_csv(path.c_str(), n, '"', ',', mode, 65536,
                                                       out.data(), n, &count),
                      0)
                << last_error();
            EXPECT_EQ(cuts_of(out.data(), count), want) << "mode " << mode;
        }
        // The test opens the descriptor and closes it itself after planning.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(tavrik_plan_partition_ranges_csv_fd(fd, n, '"', ',', TAVRIK_SOURCE_PREAD, 0,
                                                      out.data(), n, &count),
                  0);
        close(fd);
        EXPECT_EQ(cuts_of(out.data(), count), want) << "descriptor";
        StringReader r{&data};
        ASSERT_EQ(tavrik_plan_partition_ranges_csv_reader(StringReader::read, &r, data.size(), n,
                                                          '"', ',', out.data(), n, &count),
                  0);
        EXPECT_EQ(cuts_of(out.data(), count), want) << "reader";
    }
    // A target of 0 is included as the edge case; the reference function is given the same value
    // and decides what is expected.
    for (size_t target : {0, 100, 65536}) {
        const size_t k = tavrik_scan_chunks_csv(h, target, '"', ',');
        std::vector<ByteRange> got(k);
        for (size_t i = 0; i < k; ++i)
            ASSERT_EQ(tavrik_get_range(h, i, &got[i]), 0);
        EXPECT_EQ(cuts_of(got.data(), k),
                  cuts_of(tavrik::test::naive_csv_chunks(naive.record_ends, data.size(), target)))
            << "target " << target;
    }
    tavrik_free(h);
}

// An empty file has no records in any mode; a file that shrinks while it is read is reported.
TEST(CsvApi, EmptyAndShrinkingFiles) {
    TempDir dir;
    const std::string empty = dir.write("empty.csv", "");
    // Starts at a value no empty file can give, so a call that left it alone would be noticed.
    size_t count = 99;
    for (uint32_t mode : kModes) {
        EXPECT_EQ(tavrik_plan_partition_ranges_csv(empty.c_str(), 4, '"', ',', mode, 65536, nullptr,
                                                   0, &count),
                  0);
        EXPECT_EQ(count, 0u);
    }
    // Static because the replacement below must be a lambda without captures, which can still name
    // a static variable.
    static std::string s_path;
    s_path = dir.write("shrinks.csv", export_csv());
    tavrik::test::SysOverride sys;
    // Cuts the file to 1000 bytes before each read, so the size of over 1 MiB found at the start
    // no longer holds. Going through real_calls avoids calling the replacement again from within
    // itself.
    sys->pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
        (void)truncate(s_path.c_str(), 1000);
        return tavrik::sys::real_calls().pread(fd, b, n, o);
    };
    EXPECT_EQ(tavrik_plan_partition_ranges_csv(s_path.c_str(), 4, '"', ',', TAVRIK_SOURCE_PREAD, 0,
                                               nullptr, 0, &count),
              -1);
    EXPECT_EQ(last_error(), "range planning failed: file changed during planning");
}

// Data ending inside quotes is refused everywhere with the offset of the opening quote, and a
// failed scan leaves the table as it was.
TEST(CsvApi, UnterminatedQuoteAndArgumentErrors) {
    TempDir dir;
    // The first row takes offsets 0 to 3, then come '1' at 4, the comma at 5 and the quote at 6,
    // which is the offset the message must name.
    const std::string data = "a,b\n1,\"open\n2,3\n";
    const std::string path = dir.write("open.csv", data);
    const std::string reason = "unterminated quoted field: the quote at offset 6 never closes";
    CEngineHandle* h = tavrik_open(path.c_str());
    // Fills the table with four ranges of 4 bytes from the 16 bytes of data. The last starts at
    // 12, which is looked up again after both CSV scans have failed.
    ASSERT_EQ(tavrik_scan_fixed(h, 4), 4u);
    EXPECT_EQ(tavrik_partition_records_csv(h, 2, '"', ','), 0u);
    EXPECT_EQ(last_error(), reason);
    EXPECT_EQ(tavrik_scan_chunks_csv(h, 1, '"', ','), 0u);
    EXPECT_EQ(last_error(), reason);
    ByteRange r{};
    ASSERT_EQ(tavrik_get_range(h, 3, &r), 0) << "the fixed table survives";
    EXPECT_EQ(r.start, 12u);
    ByteRange out[4];
    size_t count = 99;
    for (uint32_t mode : kModes) {
        EXPECT_EQ(tavrik_plan_partition_ranges_csv(path.c_str(), 2, '"', ',', mode, 65536, out, 4,
                                                   &count),
                  -1);
        EXPECT_EQ(last_error(), "range planning failed: " + reason);
    }
    // The failed plans in all three modes must leave the caller's count untouched.
    EXPECT_EQ(count, 99u);

    // From here on each call breaks one rule for its arguments. The file still holds the open
    // quote, so the messages also show that arguments are checked before the data is scanned.
    EXPECT_EQ(tavrik_partition_records_csv(nullptr, 2, '"', ','), 0u);
    EXPECT_EQ(last_error(), "handle is null");
    // With the same byte for both roles a field could not be told from a quote, so the pair is
    // refused.
    EXPECT_EQ(tavrik_partition_records_csv(h, 2, ',', ','), 0u);
    EXPECT_EQ(last_error(), "quote and separator must differ");
    EXPECT_EQ(tavrik_scan_chunks_csv(h, 2, '\n', ','), 0u);
    EXPECT_EQ(last_error(), "quote must not be a newline");
    EXPECT_EQ(tavrik_partition_records_csv(h, 0, '"', ','), 0u);
    EXPECT_EQ(last_error(), "requested_partitions must be > 0");
    EXPECT_EQ(tavrik_plan_partition_ranges_csv(nullptr, 2, '"', ',', 2, 0, out, 4, &count), -1);
    EXPECT_EQ(last_error(), "path is null");
    EXPECT_EQ(tavrik_plan_partition_ranges_csv(path.c_str(), 2, '"', '\r', 2, 0, out, 4, &count),
              -1);
    EXPECT_EQ(last_error(), "separator must not be a newline");
    EXPECT_EQ(tavrik_plan_partition_ranges_csv(path.c_str(), 2, '"', ',', 2, 0, out, 4, nullptr),
              -1);
    EXPECT_EQ(last_error(), "out_count is null");
    // The modes run from 0 to 2, so 7 is refused by name rather than replaced by a default.
    EXPECT_EQ(tavrik_plan_partition_ranges_csv(path.c_str(), 2, '"', ',', 7, 0, out, 4, &count),
              -1);
    EXPECT_EQ(last_error(), "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)");
    EXPECT_EQ(tavrik_plan_partition_ranges_csv_fd(-1, 2, '"', ',', 2, 0, out, 4, &count), -1);
    EXPECT_EQ(last_error(), "fd must be >= 0");
    EXPECT_EQ(
        tavrik_plan_partition_ranges_csv_reader(nullptr, nullptr, 4, 2, '"', ',', out, 4, &count),
        -1);
    EXPECT_EQ(last_error(), "read is null");
    tavrik_free(h);
}

} // namespace
