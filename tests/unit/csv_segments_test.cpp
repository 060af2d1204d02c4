// CSV cuts and record counts from segments read independently (by threads) against the
// byte-by-byte reference: the same cuts and count, or the same unterminated-quote error,
// wherever the data is split.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "scanner/csv_segments.h"
#include "source/csv_planner.h"
#include "source/pread_source.h"
#include "support/naive_csv.h"
#include "support/search_kernel_param.h"
#include "support/sliced_source.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::Bytes;
using tavrik::CsvDialect;
using tavrik::Ranges;

Bytes bytes_of(std::string_view s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct Dialect {
    CsvDialect d;
    tavrik::test::NaiveDialect naive;
};

const Dialect kDialects[] = {
    {{}, {}},
    {{'"', ',', '\\', true, true}, {'"', ',', '\\', true}},
    {{'"', ',', '\\', true, false}, {'"', ',', '\\', false}},
    {{'\'', ';', 0, false, false}, {'\'', ';', -1, false}},
};

// Random CSV-like bytes: quotes of every kind, escapes, CRLF and lone CR, sometimes a
// byte-order mark; long quoted stretches now and then, so that segments begin inside quotes.
std::string random_data(std::mt19937_64& rng, const CsvDialect& d) {
    const std::string q(1, static_cast<char>(d.quote)), sep(1, static_cast<char>(d.separator));
    const std::string alphabets[] = {q + sep + "\n\rab\\", q + sep + "\naaaaaaa",
                                     q + q + sep + "\r\nxyz"};
    std::string s = rng() % 4 == 0 ? "\xef\xbb\xbf" : "";
    const size_t n = rng() % 700;
    while (s.size() < n) {
        if (rng() % 6 == 0)
            s += q + tavrik::test::random_bytes(rng, rng() % 120, "ab\n\r," + sep) + q;
        else
            s += tavrik::test::random_bytes(rng, rng() % 40, alphabets[rng() % 3]);
    }
    return s;
}

std::vector<uint64_t> random_splits(std::mt19937_64& rng, uint64_t len) {
    std::vector<uint64_t> splits;
    if (len < 2) return splits;
    const size_t segments = 2 + rng() % 7; // 2 to 8
    for (size_t k = 1; k < segments; ++k)
        splits.push_back(1 + rng() % (len - 1));
    std::sort(splits.begin(), splits.end());
    splits.erase(std::unique(splits.begin(), splits.end()), splits.end());
    return splits;
}

void expect_naive(const tavrik::Result<Ranges, tavrik::IoError>& got,
                  const tavrik::test::NaiveCsv& naive, uint64_t len, uint64_t count) {
    if (naive.unterminated_quote) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text(), "unterminated quoted field: the quote at offset " +
                                          std::to_string(*naive.unterminated_quote) +
                                          " never closes");
        return;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got.value(), tavrik::test::naive_csv_partitions(naive.record_ends, len, count));
}

// The record count of one reading: its ends, plus one for bytes after the last.
uint64_t naive_count(const tavrik::test::NaiveCsv& naive, uint64_t len) {
    const uint64_t last = naive.record_ends.empty() ? 0 : naive.record_ends.back();
    return naive.record_ends.size() + (last < len ? 1 : 0);
}

void expect_count(const tavrik::Result<uint64_t, tavrik::IoError>& got,
                  const tavrik::test::NaiveCsv& naive, uint64_t len) {
    if (naive.unterminated_quote) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().offset(), *naive.unterminated_quote);
        return;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got.value(), naive_count(naive, len));
}

class CsvSegments : public tavrik::test::PerKernel {};
TAVRIK_ALL_KERNELS(CsvSegments);

// 2 to 8 segments at random split points (offsets 1 and 2 too, inside a byte-order mark), read
// in memory and through a source, give the cuts of one reading.
TEST_P(CsvSegments, RandomSplitsMatchTheNaiveParser) {
    std::mt19937_64 rng(2014);
    for (int round = 0; round < 1500; ++round) {
        const Dialect& dialect = kDialects[round % std::size(kDialects)];
        const std::string data = random_data(rng, dialect.d);
        const auto naive = tavrik::test::naive_csv(data, dialect.naive);
        const uint64_t count = 1 + rng() % 24;
        const std::vector<uint64_t> splits = random_splits(rng, data.size());
        SCOPED_TRACE(testing::Message() << "round " << round << " data '" << data << "' count "
                                        << count << " splits " << testing::PrintToString(splits));
        expect_naive(tavrik::cut_csv_segments(bytes_of(data), count, dialect.d, splits), naive,
                     data.size(), count);
        const tavrik::test::SlicedSource source(data, 1 + rng() % 100);
        expect_naive(tavrik::plan_csv_segments(source, count, dialect.d, 1 + rng() % 300, splits),
                     naive, data.size(), count);
        expect_count(tavrik::count_csv_segments(
                         dialect.d, data.size(), splits,
                         [&](uint64_t begin, uint64_t end, tavrik::CsvSegmentCounter& counter) {
                             // In uneven pieces, so that readings merge between them. The
                             // segments are fed on threads: each draws from its own generator.
                             std::mt19937_64 pieces(begin * 7919 + static_cast<uint64_t>(round));
                             for (uint64_t at = begin; at < end;) {
                                 const uint64_t n = std::min<uint64_t>(end - at, 1 + pieces() % 90);
                                 counter.feed(bytes_of(data).subspan(at, n));
                                 at += n;
                             }
                             return std::optional<tavrik::IoError>();
                         }),
                     naive, data.size());
    }
}

// Files of a few MiB split among threads: the cuts and the record count of the single reading,
// in memory and by positional reads, also when the last field never closes.
TEST(CsvThreads, ManyThreadsCutAsOne) {
    std::mt19937_64 rng(9);
    std::string data;
    while (data.size() < (5u << 20)) {
        data += std::to_string(rng() % 100000) + ",5\"3,\"multi\nline, \"\"quoted\"\"\",x\n";
        if (rng() % 1000 == 0) data += "\"" + std::string(70000, 'q') + "\n\"\n";
    }
    const tavrik::test::TempDir dir;
    for (const bool open_at_end : {false, true}) {
        const std::string bytes = open_at_end ? data + "\"never closes\n" : data;
        const std::string path = dir.write("threads.csv", bytes);
        const auto naive = tavrik::test::naive_csv(bytes);
        for (unsigned threads : {2u, 3u, 0u}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << " open " << open_at_end);
            expect_naive(tavrik::find_csv_partition_boundaries(bytes_of(bytes), 64, {}, threads),
                         naive, bytes.size(), 64);
            tavrik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd.valid());
            const tavrik::PreadSource source(std::move(fd), bytes.size());
            expect_naive(tavrik::plan_csv_partition_boundaries(source, 64, {}, 1 << 20, threads),
                         naive, bytes.size(), 64);
            // The count of the C interface, through positional reads and a mapping.
            for (uint32_t mode : {TAVRIK_SOURCE_PREAD, TAVRIK_SOURCE_MMAP}) {
                tavrik_record_rule rule = tavrik_csv_rule('"', ',');
                rule.threads = threads;
                const tavrik_input in = tavrik_path_input(path.c_str(), mode, 0);
                uint64_t counted = 0;
                const int32_t rc = tavrik_count_records(&in, &rule, &counted);
                if (naive.unterminated_quote) {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(tavrik_last_error_offset(), *naive.unterminated_quote);
                } else {
                    EXPECT_EQ(rc, 0) << tavrik_last_error();
                    EXPECT_EQ(counted, naive_count(naive, bytes.size()));
                }
            }
        }
    }
}

} // namespace
