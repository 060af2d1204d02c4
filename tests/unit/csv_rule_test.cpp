// The CSV dialect and thread count of the C record rule reach the scanner and the planner: every
// entry point cuts escaped and doublequote-free data as the reference does, whatever the thread
// count, and refuses an escape that clashes with the dialect.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/naive_csv.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// Plans through the path input and returns the cuts as pairs. The rule is taken by value, so the
// call gets the address of a local copy and the caller's rule stays as it was.
Pairs plan(const std::string& path, tavrik_record_rule rule, size_t n, uint32_t mode) {
    const tavrik_input in = tavrik_path_input(path.c_str(), mode, 1 << 16);
    std::vector<ByteRange> ranges(n);
    // Starting at 0 makes a failed plan return an empty list instead of reading unset ranges.
    size_t count = 0;
    EXPECT_EQ(tavrik_plan(&in, n, &rule, ranges.data(), ranges.size(), &count), 0)
        << tavrik_last_error();
    Pairs out;
    for (size_t i = 0; i < count; ++i)
        out.emplace_back(ranges[i].start, ranges[i].end);
    return out;
}

// The handle counterpart of plan: it scans into the handle's table, then copies the ranges out one
// by one before freeing the handle.
Pairs partition(const std::string& path, tavrik_record_rule rule, size_t n) {
    CEngineHandle* h = tavrik_open(path.c_str());
    // The fatal ASSERT macros work only in functions returning void, so the helpers that return
    // cuts use EXPECT.
    EXPECT_NE(h, nullptr);
    const size_t count = tavrik_partition(h, n, &rule);
    // The return value is just a count, so success is confirmed through the error channel.
    EXPECT_EQ(tavrik_last_error(), nullptr);
    Pairs out;
    for (size_t i = 0; i < count; ++i) {
        ByteRange r{};
        EXPECT_EQ(tavrik_get_range(h, i, &r), 0);
        out.emplace_back(r.start, r.end);
    }
    tavrik_free(h);
    return out;
}

// Expected cuts from the reference. The data must close all its quotes under the given dialect, or
// there would be no cuts to expect.
Pairs naive(const std::string& data, tavrik::test::NaiveDialect d, size_t n) {
    const auto ends = tavrik::test::naive_csv(data, d);
    EXPECT_FALSE(ends.unterminated_quote);
    Pairs out;
    for (const auto& r : tavrik::test::naive_csv_partitions(ends.record_ends, data.size(), n))
        out.emplace_back(r.start, r.end);
    return out;
}

TEST(CsvRule, EscapeDoublequoteAndThreadsReachEveryEntryPoint) {
    // Rows whose record ends move when the escape or doublequote is ignored; a few MiB, so that
    // two threads split the file.
    std::string data = "\xef\xbb\xbf\"first\nfield\",x\n";
    // With doubled quotes escaped, each row is one record. Without that, the first quote after e
    // closes the field, the second is a plain byte and the newline behind it ends a record, so the
    // row gives two. Ignoring the escape would also end a record right after a\.
    for (int row = 0; data.size() < (3u << 20); ++row)
        data += std::to_string(row) + ",a\\\nb,\"c\\\"\nd\",\"e\"\"\nf\"\n";
    const tavrik::test::TempDir dir;
    const std::string path = dir.write("dialect.csv", data);
    struct Case {
        // Must state the same dialect as the reference entry beside it.
        uint8_t flags;
        tavrik::test::NaiveDialect naive;
    };
    const Case cases[] = {
        {TAVRIK_CSV_ESCAPE, {'"', ',', '\\', true}},
        {TAVRIK_CSV_ESCAPE | TAVRIK_CSV_NO_DOUBLEQUOTE, {'"', ',', '\\', false}},
    };
    for (const Case& c : cases) {
        tavrik_record_rule rule = tavrik_csv_rule('"', ',');
        rule.escape = '\\';
        rule.csv_flags = c.flags;
        // Computed once per dialect, since neither the thread count nor the source mode may change
        // the cuts.
        const Pairs want = naive(data, c.naive, 16);
        for (uint32_t threads : {1u, 2u}) {
            // The conversion to int prints the flags as a number; a uint8_t would be streamed as a
            // character.
            SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " threads " << threads);
            rule.threads = threads;
            EXPECT_EQ(partition(path, rule, 16), want);
            for (uint32_t mode : {TAVRIK_SOURCE_MMAP, TAVRIK_SOURCE_WINDOWED, TAVRIK_SOURCE_PREAD})
                EXPECT_EQ(plan(path, rule, 16, mode), want);
        }
    }
}

TEST(CsvRule, EscapeMustNotClash) {
    const tavrik::test::TempDir dir;
    // This content is well formed, so a refusal can only come from the rule.
    const std::string path = dir.write("x.csv", "a\n");
    const tavrik_input in = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
    struct Case {
        uint8_t escape;
        const char* error;
    };
    for (const Case& c :
         {Case{'"', "escape and quote must differ"}, Case{',', "escape and separator must differ"},
          Case{'\n', "escape must not be a newline"}}) {
        tavrik_record_rule rule = tavrik_csv_rule('"', ',');
        rule.escape = c.escape;
        // The flag has to be set for the clash to count, because an escape byte without it is not
        // read.
        rule.csv_flags = TAVRIK_CSV_ESCAPE;
        size_t count = 0;
        EXPECT_EQ(tavrik_plan(&in, 2, &rule, nullptr, 0, &count), -1);
        EXPECT_STREQ(tavrik_last_error(), c.error);
        EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_ARGUMENT);
    }
}

} // namespace
