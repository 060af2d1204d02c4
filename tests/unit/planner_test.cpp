#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "common/internal_failure.h"
#include "scanner/partition_boundaries.h"
#include "source/planner.h"
#include "support/test_files.h"

namespace {

using tavrik::ByteRange;
using tavrik::Bytes;
using tavrik::IoError;
using tavrik::Ranges;
using tavrik::Result;

Bytes bytes_of(std::string_view s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// An in-memory source that streams: it never shows its contents whole, serves at most
// `max_read` bytes per call, can fail its n-th read, and records every read it is asked for.
class StreamSource final : public tavrik::ByteSource {
  public:
    explicit StreamSource(std::string data, uint64_t max_read = UINT64_MAX)
        : data_(std::move(data)), claimed_len_(data_.size()), max_read_(max_read) {}

    uint64_t len() const override { return claimed_len_; }
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
        reads.push_back({offset, buf.size()});
        if (reads.size() == fail_at_read) return tavrik::unexpected(IoError::os(EIO));
        if (buf.empty() || offset >= data_.size()) return uint64_t{0};
        const uint64_t n = std::min({buf.size(), data_.size() - offset, max_read_});
        std::copy_n(data_.data() + offset, n, buf.data());
        return n;
    }
    std::optional<Bytes> as_slice() const override { return std::nullopt; }

    void claim_len(uint64_t n) { claimed_len_ = n; }

    struct Read {
        uint64_t offset;
        uint64_t size;
    };
    mutable std::vector<Read> reads;
    size_t fail_at_read = 0; // 1-based; 0 never fails

  private:
    std::string data_;
    uint64_t claimed_len_;
    uint64_t max_read_;
};

Ranges plan(const tavrik::ByteSource& source, uint64_t count, std::string_view pattern,
            uint64_t scan = 1048576) {
    auto r = tavrik::plan_partition_boundaries(source, count, bytes_of(pattern), scan);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.has_value() ? r.value() : Ranges{};
}

TEST(Planner, SmallCases) {
    struct Case {
        const char* name;
        std::string data;
        std::string pattern;
        uint64_t count;
        Ranges expected;
    };
    const Case cases[] = {
        {"exact test hits the target", "ab\ncd\n", "\n", 2, {{0, 3}, {3, 6}}},
        {"no delimiter after a target", "abcd\nfghijklmno", "\n", 3, {{0, 5}, {5, 15}}},
        {"one byte, many partitions", "x", "\n", 5, {{0, 1}}},
        {"count above length", "a\nb", "\n", 10, {{0, 2}, {2, 3}}},
        {"match ends at total", "aaaaaaa\r\n", "\r\n", 2, {{0, 9}}},
        {"pattern straddles the target", "xx\r\nxx\r\n", "\r\n", 4, {{0, 4}, {4, 8}}},
        // The reading of the whole data meets "aa" at 1 only, which straddles the target 2; the
        // "aa" at 2 ends no record, so there is no cut.
        {"self-overlapping pattern", "baaab", "aa", 2, {{0, 5}}},
        // The reading meets "\n\n" at 1 and 3; the one ending at the target 4 ends no record.
        {"self-overlapping pattern, chain across the target", "x\n\n\n\n\nyz", "\n\n", 2, {{0, 8}}},
        // Target 10000; the first probe [10000, 14096) holds only half of the pattern at 14094.
        {"pattern straddles two probes",
         std::string(10000 + 4094, 'x') + "\r\n\r\n" + std::string(20000 - 14098, 'x'),
         "\r\n\r\n",
         2,
         {{0, 14098}, {14098, 20000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan(StreamSource(c.data), c.count, c.pattern), c.expected);
        EXPECT_EQ(tavrik::find_partition_boundaries_pattern(bytes_of(c.data), c.count,
                                                            bytes_of(c.pattern)),
                  c.expected);
    }
}

TEST(Planner, TrivialPlansReadNothing) {
    StreamSource empty("");
    EXPECT_EQ(plan(empty, 4, "\n"), Ranges{});
    StreamSource data("a\nb\nc\n");
    EXPECT_EQ(plan(data, 0, "\n"), Ranges{});
    EXPECT_EQ(plan(data, 1, "\n"), (Ranges{{0, 6}}));
    EXPECT_TRUE(empty.reads.empty());
    EXPECT_TRUE(data.reads.empty());
}

TEST(Planner, EmptyPatternIsAnInternalFailure) {
    StreamSource empty("");
    EXPECT_THROW((void)tavrik::plan_partition_boundaries(empty, 0, Bytes(), 16),
                 tavrik::InternalFailure);
    EXPECT_TRUE(empty.reads.empty());
}

// A forward scan reads 4096 bytes (plus L - 1) first, then twice as much each time up to the
// buffer size, and never reads a byte twice: the tail of one read is kept for the next.
TEST(Planner, ReadSizes) {
    std::string data(4 << 20, 'x');
    data[(2 << 20) + 1'500'000] = '\n';
    StreamSource source(data);
    (void)plan(source, 2, "\n");
    std::vector<uint64_t> sizes;
    for (const auto& r : source.reads)
        sizes.push_back(r.size);
    const std::vector<uint64_t> expected = {4096,   8192,   16384,  32768,  65536,
                                            131072, 262144, 524288, 1048576};
    EXPECT_EQ(sizes, expected);

    // Patterns at and past the buffer size still advance by at least the buffer per read.
    for (uint64_t m : {uint64_t{4095}, uint64_t{4096}, uint64_t{4097}, uint64_t{8192}}) {
        SCOPED_TRACE(m);
        std::string pattern(m, 'p');
        pattern[0] = 'q';
        StreamSource longer(std::string(50000, 'x') + pattern + std::string(100, 'x'));
        const uint64_t end = 50000 + m;
        EXPECT_EQ(plan(longer, 2, pattern, 4096), (Ranges{{0, end}, {end, end + 100}}));
        uint64_t next = 0;
        for (const auto& r : longer.reads) {
            EXPECT_GE(r.offset, next) << "a byte was read twice";
            next = r.offset + r.size;
        }
    }
}

TEST(Planner, ReadFailureEndsThePlanWithThatError) {
    std::string data(50000, 'x');
    data[45000] = '\n';
    // The reads of the first target's forward scan: 4096, 8192, 16384 and 32768 bytes.
    for (size_t fail_at : {1, 2, 4}) {
        SCOPED_TRACE(fail_at);
        StreamSource source(data);
        source.fail_at_read = fail_at;
        auto r = tavrik::plan_partition_boundaries(source, 4, bytes_of("\n"), 1048576);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), IoError::Kind::Os);
        EXPECT_EQ(r.error().os_error(), EIO);
        EXPECT_EQ(source.reads.size(), fail_at);
    }
}

// A source shorter than it claims is a file that shrank while it was planned: ranges that
// tile the old size would reach past its end.
TEST(Planner, ShortSourceIsAChangedFile) {
    StreamSource source("aaaa\nbbbb");
    source.claim_len(20);
    auto r = tavrik::plan_partition_boundaries(source, 4, bytes_of("\n"), 1048576);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "file changed during planning");
}

// The streaming path must agree with the in-memory partitioner whatever the pattern, the
// buffer size and the way reads are split.
TEST(Planner, StreamingEqualsInMemory) {
    std::mt19937_64 rng(20261215);
    std::vector<std::string> patterns = {"\n", "aa", "aba", "\r\n\r\n", "abcab", "zz\nz"};
    for (int i = 0; i < 4; ++i)
        patterns.push_back(tavrik::test::random_bytes(rng, 1 + rng() % 5, "ab\n"));
    std::string long_pattern(4200, 'a');
    long_pattern[4100] = 'b';
    patterns.push_back(long_pattern);

    for (const std::string& pattern : patterns) {
        const uint64_t m = pattern.size();
        for (int round = 0; round < 6; ++round) {
            // Dense data from the pattern's own bytes, or filler with scattered whole patterns
            // and prefixes of it (near misses). The large filler makes forward scans cross
            // several growing probes; it is left to buffers of at least twice the pattern length,
            // since a buffer about as long as the pattern advances one byte per probe.
            std::string data;
            const bool large = round % 3 == 2;
            if (round % 3 == 0) {
                data = tavrik::test::random_bytes(rng, rng() % 3000, pattern + "x");
            } else {
                data = std::string(large ? 10000 + rng() % 15000 : 4500 + rng() % 1500, 'x');
                for (int k = 0; k < 8; ++k) {
                    const size_t at = rng() % data.size();
                    const size_t cut = k % 2 == 0 ? m : 1 + rng() % m;
                    const size_t fit = std::min(cut, data.size() - at);
                    data.replace(at, fit, pattern.substr(0, fit));
                }
            }
            const uint64_t count = 1 + rng() % 12;
            const Ranges expected =
                tavrik::find_partition_boundaries_pattern(bytes_of(data), count, bytes_of(pattern));
            for (uint64_t scan : {uint64_t{0}, uint64_t{1}, m, uint64_t{4096}, uint64_t{1} << 20}) {
                if (large && std::max(scan, m) < 2 * m) continue;
                for (uint64_t max_read : {UINT64_MAX, uint64_t{1}}) {
                    // One-byte reads on the dense data only: with probes that advance one byte
                    // each, they take too long elsewhere.
                    if (max_read == 1 && (round % 3 != 0 || (m > 5 && scan < (1 << 20)))) continue;
                    SCOPED_TRACE(testing::Message()
                                 << "pattern length " << m << ", data length " << data.size()
                                 << ", count " << count << ", scan " << scan << ", max read "
                                 << max_read);
                    EXPECT_EQ(plan(StreamSource(data, max_read), count, pattern, scan), expected);
                }
            }
        }
    }
}

} // namespace
