#include <gtest/gtest.h>

#include <random>
#include <string>

#include "scanner/csv_records.h"
#include "support/naive_csv.h"
#include "support/test_files.h"

namespace {

using tavrik::Bytes;
using tavrik::CsvDialect;
using tavrik::Ranges;

Bytes bytes_of(std::string_view s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Rows of well-formed fields (plain, or quoted with escaped quotes and newlines inside), the
// input the parity path takes whole, now and then broken by a quote inside a plain field.
std::string csv_rows(std::mt19937_64& rng, size_t bytes) {
    std::string s;
    while (s.size() < bytes) {
        for (int f = 0, fields = 1 + static_cast<int>(rng() % 4); f < fields; ++f) {
            if (f > 0) s += ',';
            switch (rng() % 4) {
            case 0:
                s += tavrik::test::random_bytes(rng, rng() % 12, "abc ");
                break;
            case 1:
                s += '"' + tavrik::test::random_bytes(rng, rng() % 40, "ab,\n\r") + '"';
                break;
            case 2:
                s += "\"x\"\"y\n\"\"\"";
                break;
            default:
                if (rng() % 8 == 0) s += "5\"3";
                break;
            }
        }
        s += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    return s;
}

// Every way a quote can sit: opening a field, escaped, closing before a separator or a newline,
// closing before other bytes, inside an unquoted field; CRLF and lone CR; runs long enough to
// cross 64-byte blocks in both the parity and the byte-by-byte paths.
TEST(CsvRecords, MatchesTheNaiveParserOnRandomData) {
    std::mt19937_64 rng(1216);
    for (int round = 0; round < 3000; ++round) {
        const std::string alphabet = round % 3 == 0   ? "\",\n\rab"
                                     : round % 3 == 1 ? "\",\naaaaaaaa"
                                                      : "\"\",,\n\r\nxyzxyzxyzxyz";
        std::string data = round % 2 == 0 ? tavrik::test::random_bytes(rng, rng() % 400, alphabet)
                                          : csv_rows(rng, rng() % 600);
        const auto naive = tavrik::test::naive_csv(data);
        const uint64_t target = rng() % 80;
        const uint64_t count = 1 + rng() % 20;
        SCOPED_TRACE(testing::Message()
                     << "data '" << data << "' target " << target << " count " << count);
        const auto chunks = tavrik::find_csv_chunk_boundaries(bytes_of(data), target, {});
        const auto parts = tavrik::find_csv_partition_boundaries(bytes_of(data), count, {});
        if (naive.unterminated_quote) {
            const std::string message = "unterminated quoted field: the quote at offset " +
                                        std::to_string(*naive.unterminated_quote) + " never closes";
            ASSERT_FALSE(chunks.has_value());
            EXPECT_EQ(chunks.error().text(), message);
            ASSERT_FALSE(parts.has_value());
            EXPECT_EQ(parts.error().text(), message);
            continue;
        }
        ASSERT_TRUE(chunks.has_value()) << chunks.error().text();
        ASSERT_TRUE(parts.has_value()) << parts.error().text();
        EXPECT_EQ(chunks.value(),
                  tavrik::test::naive_csv_chunks(naive.record_ends, data.size(), target));
        EXPECT_EQ(parts.value(),
                  tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), count));
    }
}

TEST(CsvRecords, SmallCases) {
    struct Case {
        const char* name;
        std::string data;
        uint64_t count;
        Ranges expected;
    };
    const std::string pad(60, 'x');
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = tavrik::find_csv_partition_boundaries(bytes_of(c.data), c.count, {});
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got.value(), c.expected);
    }
    const auto open = tavrik::find_csv_partition_boundaries(bytes_of("a,b\n\"c\nd"), 2, {});
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().text(), "unterminated quoted field: the quote at offset 4 never closes");
}

TEST(CsvRecords, OtherQuoteAndSeparator) {
    const std::string data = "'a\tb\n'\tc\nd\te\n";
    const CsvDialect tsv{'\'', '\t'};
    const auto naive = tavrik::test::naive_csv(data, '\'', '\t');
    const auto got = tavrik::find_csv_partition_boundaries(bytes_of(data), 2, tsv);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value(), tavrik::test::naive_csv_partitions(naive.record_ends, data.size(), 2));
    EXPECT_EQ(got.value(), (Ranges{{0, 9}, {9, 13}}));
    EXPECT_STREQ(tavrik::csv_dialect_error({'"', '"'}), "quote and separator must differ");
    EXPECT_STREQ(tavrik::csv_dialect_error({'\n', ','}), "quote must not be a newline");
    EXPECT_EQ(tavrik::csv_dialect_error({}), nullptr);
}

} // namespace
