// Chunking and partitioning entry points: argument checks in order, empty files, and tables
// that survive failed calls.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::test::TempDir;

// Gives "<null>" when no message is set, so that comparing it with an expected text is well
// defined and simply fails.
std::string last_error() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

// Turns chunk pointers into offsets by subtracting the first chunk's pointer, so that tables can
// be compared by value. The first chunk therefore always shows as starting at 0.
std::vector<std::pair<uint64_t, uint64_t>> table(const CEngineHandle* h, size_t n) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    CChunk base{};
    for (size_t i = 0; i < n; ++i) {
        CChunk c{};
        EXPECT_EQ(tavrik_get_chunk(h, i, &c), 0);
        if (i == 0) base = c;
        out.emplace_back(c.data - base.data, c.data - base.data + c.len);
    }
    CChunk c{};
    // The entry just past the end must be refused, which proves that the table holds no more than
    // n entries. For n = 0 this is the only check made.
    EXPECT_EQ(tavrik_get_chunk(h, n, &c), -1);
    return out;
}

const uint8_t kCrlf[] = {'\r', '\n'};
// 2 to the power 63, far more than the two bytes of kCrlf. The length has to be refused before the
// delimiter is read, or the call would run past the array.
const size_t kTooLong = size_t{1} << 63;

// One bad call and the message it must give. The handle is a parameter so that all cases run
// against the same table; those testing a null handle ignore it.
struct FailureCase {
    const char* name;
    std::function<size_t(CEngineHandle*)> call;
    const char* message;
};

// Every argument failure of the five functions, in order of precedence; none touches the table.
TEST(ScanApi, ArgumentFailuresLeaveTheTable) {
    TempDir dir;
    const std::string full = dir.write("full", "ab\r\ncd\r\nef\r\n");
    const std::string empty = dir.write("empty", "");
    // Many rows break several values at once, and the message shows which is checked first. The
    // handle comes before everything, then a zero length, then a null or overlong delimiter, and
    // the partition count last: a count of 0 is named only when the delimiter is good.
    const FailureCase cases[] = {
        {"scan null handle", [](CEngineHandle*) { return tavrik_scan_chunks(nullptr, 1); },
         "handle is null"},
        {"scan_ex null handle", [](CEngineHandle*) { return tavrik_scan_chunks_ex(nullptr, 1, 0); },
         "handle is null"},
        {"pattern null handle",
         [](CEngineHandle*) { return tavrik_scan_chunks_pattern(nullptr, 1, nullptr, 0); },
         "handle is null"},
        {"pattern len 0 before null",
         [](CEngineHandle* h) { return tavrik_scan_chunks_pattern(h, 1, nullptr, 0); },
         "delimiter_len must be > 0"},
        {"pattern null",
         [](CEngineHandle* h) { return tavrik_scan_chunks_pattern(h, 1, nullptr, 3); },
         "delimiter is null"},
        {"pattern too long",
         [](CEngineHandle* h) { return tavrik_scan_chunks_pattern(h, 1, kCrlf, kTooLong); },
         "delimiter_len exceeds supported range"},
        {"partition null handle",
         [](CEngineHandle*) { return tavrik_partition_records(nullptr, 0, 0); }, "handle is null"},
        {"partition count 0", [](CEngineHandle* h) { return tavrik_partition_records(h, 0, '\n'); },
         "requested_partitions must be > 0"},
        {"partition pattern null handle",
         [](CEngineHandle*) { return tavrik_partition_records_pattern(nullptr, 0, nullptr, 0); },
         "handle is null"},
        {"partition pattern len 0",
         [](CEngineHandle* h) { return tavrik_partition_records_pattern(h, 0, nullptr, 0); },
         "delimiter_len must be > 0"},
        {"partition pattern null",
         [](CEngineHandle* h) { return tavrik_partition_records_pattern(h, 0, nullptr, 2); },
         "delimiter is null"},
        {"partition pattern too long",
         [](CEngineHandle* h) { return tavrik_partition_records_pattern(h, 0, kCrlf, kTooLong); },
         "delimiter_len exceeds supported range"},
        {"partition pattern count 0",
         [](CEngineHandle* h) { return tavrik_partition_records_pattern(h, 0, kCrlf, 2); },
         "requested_partitions must be > 0"},
    };
    CEngineHandle* h = tavrik_open(full.c_str());
    ASSERT_NE(h, nullptr);
    // Fills the table that the failures must not disturb: (0, 4), (4, 8) and (8, 12), one chunk
    // for each line.
    ASSERT_EQ(tavrik_scan_chunks_pattern(h, 1, kCrlf, 2), 3u);
    const auto before = table(h, 3);
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(h), 0u) << c.name;
        // Compared before table() runs, because that helper ends with a lookup that fails on
        // purpose.
        EXPECT_EQ(last_error(), c.message) << c.name;
        EXPECT_EQ(table(h, 3), before) << c.name;
    }
    tavrik_free(h);

    // The delimiter checks come before the empty-file shortcut.
    h = tavrik_open(empty.c_str());
    EXPECT_EQ(tavrik_partition_records_pattern(h, 1, kCrlf, 0), 0u);
    EXPECT_EQ(last_error(), "delimiter_len must be > 0");
    tavrik_free(h);
}

// On an empty file even a request for 0 partitions is no error, although the same call on a file
// with data is refused. The null message is what separates this 0 from a failure.
TEST(ScanApi, EmptyFileGivesAnEmptyTableWithoutError) {
    TempDir dir;
    const std::string empty = dir.write("empty", "");
    const std::function<size_t(CEngineHandle*)> calls[] = {
        [](CEngineHandle* h) { return tavrik_scan_chunks(h, 0); },
        [](CEngineHandle* h) { return tavrik_scan_chunks_ex(h, 5, 0); },
        [](CEngineHandle* h) { return tavrik_scan_chunks_pattern(h, 5, kCrlf, 2); },
        [](CEngineHandle* h) { return tavrik_partition_records(h, 0, '\n'); },
        [](CEngineHandle* h) { return tavrik_partition_records_pattern(h, 0, kCrlf, 2); },
    };
    for (const auto& call : calls) {
        CEngineHandle* h = tavrik_open(empty.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(call(h), 0u);
        EXPECT_EQ(tavrik_last_error(), nullptr);
        tavrik_free(h);
    }
}

// The byte forms and their one-byte pattern forms agree, and each call replaces the table whole.
TEST(ScanApi, FormsAgreeAndReplaceTheTable) {
    TempDir dir;
    std::string data;
    // Lines of 1 to 37 letters, each closed by ";" and a newline. Since the newline follows every
    // semicolon, cuts made by ";" fall one byte before those made by newline, so mixing up the two
    // delimiters would show.
    for (int i = 0; i < 500; ++i)
        data += std::string(i % 37 + 1, 'a' + i % 26) + ";\n";
    CEngineHandle* h = tavrik_open(dir.write("f", data).c_str());
    ASSERT_NE(h, nullptr);
    const uint8_t semi = ';';
    // The file is shorter than 20000 bytes, so the last target exceeds it and gives a single
    // chunk.
    for (size_t target : {0, 1, 100, 4096, 1 << 20}) {
        const size_t n = tavrik_scan_chunks(h, target);
        // Kept as a copy, since the next call on the handle replaces the table.
        const auto newline = table(h, n);
        EXPECT_EQ(tavrik_scan_chunks_ex(h, target, '\n'), n);
        EXPECT_EQ(table(h, n), newline);
        const size_t m = tavrik_scan_chunks_ex(h, target, ';');
        const auto byte = table(h, m);
        EXPECT_EQ(tavrik_scan_chunks_pattern(h, target, &semi, 1), m);
        EXPECT_EQ(table(h, m), byte);
    }
    // The largest counts exceed the 500 lines, so fewer ranges come back than were asked for.
    for (size_t parts : {1, 2, 7, 1000, 100000}) {
        const size_t n = tavrik_partition_records(h, parts, ';');
        EXPECT_LE(n, parts);
        const auto byte = table(h, n);
        EXPECT_EQ(tavrik_partition_records_pattern(h, parts, &semi, 1), n);
        EXPECT_EQ(table(h, n), byte);
        // The last range must reach the end of the file, although a newline still follows the last
        // semicolon.
        EXPECT_EQ(byte.back().second, data.size());
    }
    tavrik_free(h);
}

} // namespace
