#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/thread_runner.h"
#include "scanner/csv_records.h"
#include "scanner/csv_segments.h"
#include "support/naive_csv.h"
#include "support/search_kernel_param.h"
#include "support/test_files.h"

namespace {

using tavrik::Bytes;
using tavrik::CsvDialect;
using tavrik::Ranges;

// Views the characters as unsigned bytes. Callers keep the string alive for as long as the result
// is in use.
Bytes bytes_of(std::string_view s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The dialects of the tests, with their naive counterparts.
struct Dialect {
    const char* name;
    // Must describe the same rules as the naive member beside it, or a mismatch would come from
    // the table and not from the scanner.
    CsvDialect d;
    tavrik::test::NaiveDialect naive;
};

const Dialect kDialects[] = {
    {"default", {}, {}},
    {"escape", {'"', ',', '\\', true, true}, {'"', ',', '\\', true}},
    {"escape, no doublequote", {'"', ',', '\\', true, false}, {'"', ',', '\\', false}},
    {"no doublequote", {'"', ',', 0, false, false}, {'"', ',', -1, false}},
    // Separators that the kernels cannot find with the same shuffle as "\n" and "\r".
    {"separator ':'", {'"', ':'}, {'"', ':'}},
    {"separator 0xa7", {'"', 0xa7}, {'"', '\xa7'}},
};

// The data of the tests is written with ','; in the dialect's separator here.
std::string in_dialect(std::string data, const Dialect& dialect) {
    std::replace(data.begin(), data.end(), ',', static_cast<char>(dialect.d.separator));
    return data;
}

// Rows of well-formed fields (plain, or quoted with escaped quotes and newlines inside), now and
// then broken by a quote inside a plain field or an escape.
std::string csv_rows(std::mt19937_64& rng, size_t bytes) {
    // Whole rows are appended until the size is reached, so the result may run past it, and a size
    // of 0 gives an empty string.
    std::string s;
    while (s.size() < bytes) {
        for (int f = 0, fields = 1 + static_cast<int>(rng() % 4); f < fields; ++f) {
            if (f > 0) s += ',';
            switch (rng() % 5) {
            case 0:
                s += tavrik::test::random_bytes(rng, rng() % 12, "abc ");
                break;
            case 1:
                s += '"' + tavrik::test::random_bytes(rng, rng() % 40, "ab,\n\r") + '"';
                break;
            case 2:
                // Reads as an opening quote, x, an escaped quote, y, a newline, an escaped quote
                // and the closing quote, so a single field holds both doubled quotes and a
                // newline.
                s += "\"x\"\"y\n\"\"\"";
                break;
            case 3:
                // Quotes, backslashes and newlines in random order can leave a quote open or end a
                // row early, which is how the error path gets exercised by row data.
                s += tavrik::test::random_bytes(rng, rng() % 6, "a\\\"\n");
                break;
            default:
                // Seven times in eight this adds nothing, which leaves an empty field.
                if (rng() % 8 == 0) s += "5\"3";
                break;
            }
        }
        s += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    return s;
}

// Data for the random tests: random bytes over a small alphabet, or rows; sometimes behind a
// byte-order mark. The first alphabet has bytes that share their low four bits with ',', "\n"
// or "\r" and are none of them.
std::string random_csv(std::mt19937_64& rng, int round) {
    const std::string alphabet = round % 4 == 0   ? "\",\n\rab<\x1d\x8a\xac"
                                 : round % 4 == 1 ? "\",\naaaaaaaa"
                                 : round % 4 == 2 ? "\"\",,\n\r\nxyzxyzxyzxyz"
                                                  : "\"\\,\n\ra";
    std::string data = round % 2 == 0 ? tavrik::test::random_bytes(rng, rng() % 400, alphabet)
                                      : csv_rows(rng, rng() % 600);
    if (rng() % 5 == 0) data = "\xef\xbb\xbf" + data;
    return data;
}

// Builds the full message expected for a quote at this offset, so that the tests check the
// position as well as the failure.
std::string unterminated(uint64_t at) {
    return "unterminated quoted field: the quote at offset " + std::to_string(at) + " never closes";
}

// The reference's result, or its unterminated-quote error.
template <class T>
void expect_naive(const tavrik::Result<T, tavrik::IoError>& got,
                  const tavrik::test::NaiveCsv& naive, const T& want) {
    if (naive.unterminated_quote) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text(), unterminated(*naive.unterminated_quote));
        return;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got.value(), want);
}

// The records of data counted in one segment, as a one-thread count reads them.
tavrik::Result<uint64_t, tavrik::IoError> count_records(const std::string& data, CsvDialect d) {
    return tavrik::count_csv_segments(d, data.size(), {},
                                      [&](uint64_t, uint64_t, tavrik::CsvSegmentCounter& counter) {
                                          counter.feed(bytes_of(data));
                                          return std::optional<tavrik::IoError>();
                                      });
}

class CsvRecordsKernel : public tavrik::test::PerKernel {};
TAVRIK_ALL_KERNELS(CsvRecordsKernel);

// Every way a quote can sit: opening a field, escaped, closing before a separator or a newline,
// closing before other bytes, inside an unquoted field; CRLF and lone CR; escapes in and out of
// quotes; runs long enough to cross 64-byte blocks. Chunks and partitions, every dialect.
TEST_P(CsvRecordsKernel, MatchesTheNaiveParserOnRandomData) {
    std::mt19937_64 rng(1216);
    for (int round = 0; round < 2000; ++round) {
        const Dialect& dialect = kDialects[round % std::size(kDialects)];
        const std::string data = in_dialect(random_csv(rng, round / 4), dialect);
        const auto naive = tavrik::test::naive_csv(data, dialect.naive);
        const uint64_t target = rng() % 80;
        const uint64_t count = 1 + rng() % 20;
        SCOPED_TRACE(testing::Message() << dialect.name << ": data '" << data << "' target "
                                        << target << " count " << count);
        expect_naive(tavrik::find_csv_chunk_boundaries(bytes_of(data), target, dialect.d), naive,
                     tavrik::test::naive_csv_chunks(naive.record_ends, data.size(), target));
        expect_naive(tavrik::find_csv_partition_boundaries(bytes_of(data), count, dialect.d), naive,
                     tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), count));
    }
}

// Pieces of any length, fed one after another, give the record ends of the whole.
TEST_P(CsvRecordsKernel, PiecesOfAnyLength) {
    std::mt19937_64 rng(77);
    for (int round = 0; round < 300; ++round) {
        const Dialect& dialect = kDialects[round % std::size(kDialects)];
        const std::string data = in_dialect(random_csv(rng, round), dialect);
        const auto naive = tavrik::test::naive_csv(data, dialect.naive);
        tavrik::CsvRecordEnds ends(dialect.d);
        std::vector<uint64_t> got;
        ends.set_query(0);
        auto next = [&](uint64_t end) {
            got.push_back(end);
            return end + 1;
        };
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min<size_t>(1 + rng() % 150, data.size() - at);
            ends.feed(bytes_of(data).subspan(at, n), next);
            at += n;
        }
        const auto ok = ends.finish(next);
        SCOPED_TRACE(testing::Message() << dialect.name << ": data '" << data << "'");
        ASSERT_EQ(ok.has_value(), !naive.unterminated_quote);
        if (ok) {
            EXPECT_EQ(got, naive.record_ends);
        }
    }
}

// Long stretches read without a record end wanted (a few partitions), and record counts: the
// kernels read many blocks at once there (eight in a vector on some), so runs of quotes that
// cross blocks, a field closed at a block's last byte and reopened by the next block's first,
// and a field left open for thousands of bytes of doubled quotes must come out as the reference
// reads them: the same cuts and count, or the same unterminated quote.
TEST_P(CsvRecordsKernel, LongStretchesMatchTheNaiveParser) {
    std::mt19937_64 rng(4096);
    for (int round = 0; round < 400; ++round) {
        const Dialect& dialect = kDialects[round % std::size(kDialects)];
        std::string data;
        for (size_t want = 2048 + rng() % 10240; data.size() < want;)
            data += random_csv(rng, static_cast<int>(rng() % 8));
        if (round % 5 == 4) {
            // An open field whose quotes all come in pairs.
            data += ",\"";
            for (size_t want = data.size() + 600 + rng() % 3000; data.size() < want;)
                data += tavrik::test::random_bytes(rng, 1 + rng() % 8, "ab,\n") + "\"\"";
        }
        data = in_dialect(data, dialect);
        const auto naive = tavrik::test::naive_csv(data, dialect.naive);
        const uint64_t count = 1 + rng() % 3;
        SCOPED_TRACE(testing::Message() << dialect.name << " round " << round << " count " << count
                                        << " data '" << data << "'");
        const auto parts = tavrik::find_csv_partition_boundaries(bytes_of(data), count, dialect.d);
        const auto records = count_records(data, dialect.d);
        expect_naive(parts, naive,
                     tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), count));
        const uint64_t last = naive.record_ends.empty() ? 0 : naive.record_ends.back();
        expect_naive(records, naive, naive.record_ends.size() + (last < data.size() ? 1 : 0));
    }
}

// A quoted field that closes on a block's last byte and goes on with a doubled quote at the next
// block's first, then never closes: the error names its opening quote, at every block of an
// eight-block stretch and across two.
TEST_P(CsvRecordsKernel, FieldClosedAtABlocksEndAndReopened) {
    for (size_t block = 0; block < 18; ++block) {
        std::string data;
        for (size_t i = 0; i < block; ++i)
            data += std::string(63, 'a') + "\n";
        data += std::string(50, 'x') + ",\"" + std::string(11, 'y') + "\"\"";
        for (int i = 0; i < 400; ++i)
            data += "z\n";
        ASSERT_EQ(data[64 * block + 63], '"');
        SCOPED_TRACE(testing::Message() << "block " << block);
        const auto parts = tavrik::find_csv_partition_boundaries(bytes_of(data), 2, {});
        ASSERT_FALSE(parts.has_value());
        EXPECT_EQ(parts.error().text(), unterminated(64 * block + 51));
        const auto records = count_records(data, {});
        ASSERT_FALSE(records.has_value());
        EXPECT_EQ(records.error().text(), unterminated(64 * block + 51));
    }
}

// Quoted fields that run through whole stretches of blocks holding newlines and doubled quotes
// but no quote after a field edge, entered at every alignment: inside them no newline ends a
// record. Counts, and cuts from few partitions (long stretches read without a record end).
TEST_P(CsvRecordsKernel, QuotedFieldsThroughWholeStretches) {
    for (size_t shift = 0; shift < 64; shift += 7) {
        std::string data = "id,text\n" + std::string(shift, 'a') + "\n";
        for (int row = 0; row < 3; ++row) {
            data += std::to_string(row) + ",\"";
            for (int i = 0; i < 60 + 17 * row; ++i)
                data += "ab\ncd x\"\"y ";
            data += "z\"\n";
            for (int i = 0; i < 30; ++i)
                data += std::to_string(i) + ",5\"3 plain\n";
        }
        const auto naive = tavrik::test::naive_csv(data);
        SCOPED_TRACE(testing::Message() << "shift " << shift);
        for (uint64_t count : {1, 3}) {
            expect_naive(tavrik::find_csv_partition_boundaries(bytes_of(data), count, {}), naive,
                         tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), count));
        }
        expect_naive(count_records(data, {}), naive, naive.record_ends.size());
    }
}

// Runs of quotes longer than a block, at every alignment, after a field edge (in a quoted field
// or opening one) and after other bytes, odd and even: a run that fills a block goes on from the
// blocks before it.
TEST_P(CsvRecordsKernel, RunsOfQuotesLongerThanABlock) {
    for (size_t shift = 0; shift < 64; shift += 3) {
        for (size_t run = 126; run < 132; ++run) {
            std::string data = std::string(shift, 'a') + "\n";
            for (int i = 0; i < 6; ++i) {
                const std::string quotes(run + static_cast<size_t>(i), '"');
                data += i % 2 == 0 ? "x," + quotes + "y\n" : "\"a," + quotes + "b\"\n";
                data += std::string(37, 'z') + "\n";
            }
            const auto naive = tavrik::test::naive_csv(data);
            SCOPED_TRACE(testing::Message() << "shift " << shift << " run " << run);
            expect_naive(tavrik::find_csv_partition_boundaries(bytes_of(data), 2, {}), naive,
                         tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), 2));
            const auto records = count_records(data, {});
            const uint64_t last = naive.record_ends.empty() ? 0 : naive.record_ends.back();
            expect_naive(records, naive, naive.record_ends.size() + (last < data.size() ? 1 : 0));
        }
    }
}

// Stretches of quoted fields (holding separators and newlines) after stretches without a quote,
// each from a few blocks to several eight-block stretches long, at every alignment: the scan
// notices where quotes begin again whatever it expected from the stretch before.
TEST_P(CsvRecordsKernel, QuotedStretchesAfterPlainOnes) {
    for (size_t shift = 0; shift < 64; shift += 9) {
        std::string data = std::string(shift, 'a') + "\n";
        for (size_t round = 0; round < 12; ++round) {
            for (size_t plain = 0; plain < 100 + 211 * round; plain += 20)
                data += "1,plain row,x\n" + std::string(5, 'p');
            data += "\n";
            for (size_t quoted = 0; quoted < 1 + 3 * (round % 5); ++quoted)
                data += "2,\"a, b\nc \"\"d\"\"\",\"e\"\n";
        }
        const auto naive = tavrik::test::naive_csv(data);
        SCOPED_TRACE(testing::Message() << "shift " << shift);
        expect_naive(tavrik::find_csv_partition_boundaries(bytes_of(data), 3, {}), naive,
                     tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), 3));
        expect_naive(count_records(data, {}), naive, naive.record_ends.size());
    }
}

// A quote inside an unquoted field in every 64-byte block: the vector scan decides each block
// alone, and the cuts are those of the reference.
TEST_P(CsvRecordsKernel, QuotesInsideUnquotedFieldsInEveryBlock) {
    std::string data;
    // A row is 29 bytes plus the digits of its number, at most 33 here, so each full 64-byte block
    // holds a quote inside an unquoted field. The quoted field between them adds doubled quotes
    // and a newline that must not end a record.
    for (int row = 0; data.size() < 64 * 1024; ++row)
        data += std::to_string(row) + ",5\"3 tall,\"a \"\"b\"\"\nc\",x\"y\"\"z\n";
    const auto naive = tavrik::test::naive_csv(data);
    const auto parts = tavrik::find_csv_partition_boundaries(bytes_of(data), 16, {});
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts.value(),
              tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), 16));
}

TEST(CsvRecords, SmallCases) {
    struct Case {
        const char* name;
        std::string data;
        uint64_t count;
        // Half-open ranges that begin at 0, touch each other and end at the data size.
        Ranges expected;
        // Rows that leave this out use the default dialect.
        CsvDialect d = {};
    };
    const std::string pad(60, 'x');
    const CsvDialect escape{'"', ',', '\\', true, true};
    // Differs from the dialect above only in that a doubled quote is not an escaped one.
    const CsvDialect mysql{'"', ',', '\\', true, false};
    // In the first case the newline at 2 is quoted, so the first record ends after the newline at
    // 7, giving {0, 8}. In "no doublequote: a second quote closes", the quote at 2 closes the
    // field and the one at 3 is a plain byte, so the newline at 4 ends the record at 5.
    const Case cases[] = {
        {"quoted newline at the target", "\"a\nb\",c\nd,e\n", 2, {{0, 8}, {8, 12}}},
        {"quote inside an unquoted field is a byte",
         "5\"3\nx,\"y\n\"\nz\n",
         3,
         {{0, 4}, {4, 11}, {11, 13}}},
        {"doubled quotes", "\"a\"\"\nb\"\nc\n", 2, {{0, 8}, {8, 10}}},
        {"CRLF", "\"a\r\nb\"\r\nc\r\nd\r\n", 2, {{0, 8}, {8, 14}}},
        {"lone CR ends a record", "ab\rcd\ref\r", 3, {{0, 3}, {3, 6}, {6, 9}}},
        {"empty fields", ",,\n\"\",\n,\n", 3, {{0, 3}, {3, 7}, {7, 9}}},
        {"text after a closing quote", "\"a\"b\"\nc\nd\n", 2, {{0, 6}, {6, 10}}},
        // The quoted field opens in one 64-byte block and closes in the next.
        {"quoted field across blocks",
         pad + ",\"\n\n\n\n\"\nend\n",
         2,
         {{0, static_cast<uint64_t>(pad.size() + 8)},
          {static_cast<uint64_t>(pad.size() + 8), static_cast<uint64_t>(pad.size() + 12)}}},
        // A byte-order mark does not hide the quote that opens the first field.
        {"byte-order mark before a quoted field",
         "\xef\xbb\xbf\"note\nline\",b\n1,2\n",
         2,
         {{0, 17}, {17, 21}}},
        {"escaped newline", "a\\\nb,c\nd\n", 2, {{0, 7}, {7, 9}}, escape},
        {"escaped quote inside quotes", "\"a\\\"\nb\"\nc\n", 2, {{0, 8}, {8, 10}}, escape},
        {"escaped quote opens nothing", "\\\"a\nb\n", 2, {{0, 4}, {4, 6}}, escape},
        {"escape after a closing quote is a byte", "\"a\"\\\nb\nc\n", 2, {{0, 5}, {5, 9}}, escape},
        {"no doublequote: a second quote closes", "\"a\"\"\nb\nc\n", 2, {{0, 5}, {5, 9}}, mysql},
        {"no doublequote: escaped quote", "\"a\\\"\nb\",c\nd\n", 2, {{0, 10}, {10, 12}}, mysql},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = tavrik::find_csv_partition_boundaries(bytes_of(c.data), c.count, c.d);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got.value(), c.expected);
    }
    const auto open = tavrik::find_csv_partition_boundaries(bytes_of("a,b\n\"c\nd"), 2, {});
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().text(), unterminated(4));
    // The mark fills offsets 0 to 2, so the open quote is reported at 3: offsets count from the
    // start of the data, not from behind the mark.
    const auto bom_open =
        tavrik::find_csv_partition_boundaries(bytes_of("\xef\xbb\xbf\"a\n"), 2, {});
    ASSERT_FALSE(bom_open.has_value());
    EXPECT_EQ(bom_open.error().text(), unterminated(3));
}

TEST(CsvRecords, OtherQuoteAndSeparator) {
    const std::string data = "'a\tb\n'\tc\nd\te\n";
    const CsvDialect tsv{'\'', '\t'};
    const auto naive = tavrik::test::naive_csv(data, '\'', '\t');
    const auto got = tavrik::find_csv_partition_boundaries(bytes_of(data), 2, tsv);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), 2));
    // The literal cuts back up the reference: the newline at 4 is inside the quotes, and the
    // record ends after the one at 8.
    EXPECT_EQ(got.value(), (Ranges{{0, 9}, {9, 13}}));
}

// "The available cores" are those the caller may run on: a process pinned to one core plans on
// one thread.
TEST(CsvRecords, ThreadCountFollowsTheCoresTheCallerMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = tavrik::thread_count(0), asked = tavrik::thread_count(3);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(tavrik::thread_count(0), static_cast<unsigned>(CPU_COUNT(&saved)));
}

TEST(CsvRecords, DialectErrors) {
    struct Case {
        CsvDialect d;
        const char* error;
    };
    // Each row breaks a single rule, so the expected message does not depend on the order of the
    // checks.
    const Case cases[] = {
        {{'"', '"'}, "quote and separator must differ"},
        {{'\n', ','}, "quote must not be a newline"},
        {{'"', '\r'}, "separator must not be a newline"},
        {{'"', ',', '\n', true, true}, "escape must not be a newline"},
        {{'"', ',', '"', true, false}, "escape and quote must differ"},
        {{'"', ',', ',', true, true}, "escape and separator must differ"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(tavrik::csv_dialect_error(c.d), c.error);
    // Null means that the dialect is accepted.
    EXPECT_EQ(tavrik::csv_dialect_error({}), nullptr);
    // Without the escape flag, the escape byte is not read.
    EXPECT_EQ(tavrik::csv_dialect_error({'"', ',', '"', false, false}), nullptr);
}

} // namespace
