// Search, chunking and partitioning over in-memory bytes: worked examples, every alignment, and
// a differential check against naive references with the tiling invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/internal_failure.h"
#include "scanner/byte_count.h"
#include "scanner/byte_search.h"
#include "scanner/chunk_boundaries.h"
#include "scanner/partition_boundaries.h"
#include "support/naive_reference.h"
#include "support/test_files.h"

namespace tavrik {
namespace {

// A view with an explicit length, so zero bytes and empty strings need no special care. It owns
// nothing, so the text must outlive it.
Bytes bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using R = std::vector<ByteRange>;

// The rows aim at restarts and ends. In "aab" the failed try at 0 must not skip the match at 1,
// and "\r\r\r\n" matches only at 2. A pattern longer than the data, or an empty one, gives npos.
TEST(PatternSearch, WorkedExamples) {
    struct Case {
        std::string hay, pat;
        size_t want;
    } cases[] = {
        {"hello\nworld\n", "\n", 5},
        {"abcabd", "abd", 3},
        {"aab", "ab", 1},
        {"xyza", "ab", npos},
        {"xxab", "ab", 2},
        {"ab", "ab", 0},
        {"ab", "abc", npos},
        {"aaaa", "aa", 0},
        {"\r\r\r\n", "\r\n", 2},
        {"", "", npos},
        {"abc", "", npos},
        {"", "a", npos},
        {std::string("\x0a\x0b", 2), "\x0a", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_pattern_in_slice(bytes(c.hay), bytes(c.pat)), c.want)
            << "pattern '" << c.pat << "' in '" << c.hay << "'";
}

// Every match position at every alignment with every tail length: the answer never depends on
// the slice's address, and the byte after a match (one greater) never confuses the word test.
TEST(ByteSearch, EveryAlignmentAndTail) {
    // Aligned to 64, so that align is the true distance from such a boundary. The highest byte
    // written is buf[128], for align 64 and len 64, which leaves room behind it.
    alignas(64) uint8_t buf[64 + 64 + 64 + 8];
    for (size_t align = 0; align <= 64; ++align) {
        for (size_t len = 0; len <= 64; ++len) {
            // Refilled for every length because the check at the end of the round leaves a newline
            // just behind the slice. After len 5 it would lie inside the slice of len 6 and spoil
            // the first check there.
            std::fill(std::begin(buf), std::end(buf), uint8_t{'x'});
            Bytes s(buf + align, len);
            ASSERT_EQ(find_byte_in_slice(s, '\n'), npos);
            for (size_t pos = 0; pos < len; ++pos) {
                buf[align + pos] = '\n';
                if (pos + 1 < len) buf[align + pos + 1] = '\n' + 1;
                ASSERT_EQ(find_byte_in_slice(s, '\n'), pos) << align << " " << len;
                // Takes the match and its neighbour out again, so that the next position is tested
                // with a single newline in the slice.
                buf[align + pos] = 'x';
                if (pos + 1 < len) buf[align + pos + 1] = 'x';
            }
            // A match just outside the slice is not seen.
            buf[align + len] = '\n';
            ASSERT_EQ(find_byte_in_slice(s, '\n'), npos);
        }
    }
}

// A chunk ends after the first delimiter that starts at or behind its start plus the target. In
// the twelve-byte rows, target 4 searches from 4, finds the newline at 7 and cuts at 8; target 3
// finds the one at 3 and cuts at 4. If none is found, the rest is one chunk. For "abc\r\ndef",
// target 4 begins inside the pair, so the data stays whole.
TEST(ChunkBoundaries, WorkedExamples) {
    struct Case {
        std::string data, pat;
        uint64_t target;
        R want;
    } cases[] = {
        {"aaa\nbbb\nccc\n", "\n", 4, {{0, 8}, {8, 12}}},
        {"aaa\nbbb\nccc\n", "\n", 3, {{0, 4}, {4, 8}, {8, 12}}},
        {"aaa\nbbb\nccc\n", "\n", 0, {{0, 4}, {4, 8}, {8, 12}}},
        {"aaa\nbbb\nccc\n", "\n", 1, {{0, 4}, {4, 8}, {8, 12}}},
        {"abc\ndef\n", "\n", 4, {{0, 8}}},
        {"abc\ndef\n", "\n", 3, {{0, 4}, {4, 8}}},
        {"abc\n", "\n", 4, {{0, 4}}},
        {"abcdefgh", "\n", 2, {{0, 8}}},
        {"ab\ncdefgh", "\n", 5, {{0, 9}}},
        {"ab\ncd", "\n", 100, {{0, 5}}},
        {"ab\ncd", "\n", UINT64_MAX, {{0, 5}}},
        {"a\nb\nccc", "\n", 1, {{0, 2}, {2, 4}, {4, 7}}},
        {"\n\n\n\n", "\n", 1, {{0, 2}, {2, 4}}},
        {"", "\n", 1, {}},
        {"ab\r\ncd\r\nef", "\r\n", 2, {{0, 4}, {4, 8}, {8, 10}}},
        {"abc\r\ndef", "\r\n", 4, {{0, 8}}},
        {"abc\r\ndef", "\r\n", 3, {{0, 5}, {5, 8}}},
        {"a---b", "--", 1, {{0, 3}, {3, 5}}},
        {"a--b--c", "--", 1, {{0, 3}, {3, 6}, {6, 7}}},
        {"abcdef", "\r\n\r\n", 1, {{0, 6}}},
        {"", "\r\n", 1, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_chunk_boundaries_pattern(bytes(c.data), c.target, bytes(c.pat)), c.want)
            << "'" << c.data << "' target " << c.target;
        // With a one-byte pattern the byte version must give the same ranges, so these rows check
        // both.
        if (c.pat.size() == 1) {
            EXPECT_EQ(find_chunk_boundaries(bytes(c.data), c.target, c.pat[0]), c.want);
        }
    }
}

// Boundaries that would make an empty range vanish: of 3, 3 and 10 in a total of 10, only the
// first 3 cuts. A total of 0 gives no range, not one empty range.
TEST(PartitionBoundaries, RangesFromBoundaries) {
    struct Case {
        uint64_t total;
        std::vector<uint64_t> b;
        R want;
    } cases[] = {
        {10, {}, {{0, 10}}},
        {10, {3, 7}, {{0, 3}, {3, 7}, {7, 10}}},
        {10, {3, 3, 10}, {{0, 3}, {3, 10}}},
        {10, {0, 4}, {{0, 4}, {4, 10}}},
        {10, {10}, {{0, 10}}},
        {0, {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ranges_from_boundaries(c.total, c.b), c.want);
}

// The count is an upper limit. For "aaaaaaaa\nb" in 5 parts, the even cuts at 2, 4, 6 and 8 all
// move to the one newline and become a single boundary at 9. An even cut that already follows a
// newline stays, as 3 and 6 do in the first row. In "abcd\r\nefgh" the middle, 5, splits the pair,
// so no cut is made.
TEST(PartitionBoundaries, WorkedExamples) {
    struct Case {
        std::string data, pat;
        uint64_t count;
        R want;
    } cases[] = {
        {"ab\ncd\nef\n", "\n", 3, {{0, 3}, {3, 6}, {6, 9}}},
        {"ab\ncd\nef\n", "\n", 2, {{0, 6}, {6, 9}}},
        {"aaaa\nbbbb", "\n", 3, {{0, 5}, {5, 9}}},
        {"aaaa\nbbbb", "\n", 2, {{0, 5}, {5, 9}}},
        {"aaaaaaaa\nb", "\n", 5, {{0, 9}, {9, 10}}},
        {"a\nb\n", "\n", 10, {{0, 2}, {2, 4}}},
        {"\n\n\n\n", "\n", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {"abcdef", "\n", 3, {{0, 6}}},
        {"abcdef\n", "\n", 2, {{0, 7}}},
        {"x", "\n", 7, {{0, 1}}},
        {"abc", "\n", 1, {{0, 3}}},
        {"abc", "\n", 0, {}},
        {"", "\n", 3, {}},
        {"ab\r\ncd\r\nef\r\n", "\r\n", 3, {{0, 4}, {4, 8}, {8, 12}}},
        {"abcdef\r\nghij\r\nkl", "\r\n", 3, {{0, 8}, {8, 14}, {14, 16}}},
        {"abcd\r\nefgh", "\r\n", 2, {{0, 10}}},
        {"a\r\nb", "\r\n", 4, {{0, 3}, {3, 4}}},
        {"x\r\n\r\nyy", "\r\n", 7, {{0, 3}, {3, 7}}},
        {"abc", "\r\n\r\n", 2, {{0, 3}}},
        {"abc", "\r\n", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_partition_boundaries_pattern(bytes(c.data), c.count, bytes(c.pat)), c.want)
            << "'" << c.data << "' count " << c.count;
        // The single-byte function has to agree wherever the pattern is one byte long.
        if (c.pat.size() == 1) {
            EXPECT_EQ(find_partition_boundaries(bytes(c.data), c.count, c.pat[0]), c.want);
        }
    }
}

// Unlike the plain search, which answers npos, the boundary functions throw on an empty pattern.
// They do so even for empty data or a count of 0, so the check must come before the shortcuts for
// those.
TEST(Scanner, EmptyPatternIsAnInternalFailure) {
    for (std::string data : {"", "abc"}) {
        EXPECT_THROW(find_chunk_boundaries_pattern(bytes(data), 1, {}), InternalFailure);
        EXPECT_THROW(find_partition_boundaries_pattern(bytes(data), 0, {}), InternalFailure);
    }
}

// The first product, big - 1 times big, needs about 128 bits; a 64-bit multiplication would wrap
// and move the target. In the second case big is even, so the half is exact.
TEST(PartitionBoundaries, TargetsDoNotOverflow) {
    const uint64_t big = UINT64_MAX - 1;
    EXPECT_EQ(partition_target(big - 1, big, big), big - 1);
    EXPECT_EQ(partition_target(1, big, 2), big / 2);
}

// Checks what holds for any correct result without knowing the result: the ranges cover the data
// from 0 to its end, none is empty, none overlaps or leaves a gap, and each except the last ends
// with the pattern.
void expect_tiles(const R& r, std::string_view data, std::string_view pat) {
    if (data.empty()) {
        EXPECT_TRUE(r.empty());
        return;
    }
    // Has to stop the helper, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front().start, 0u);
    EXPECT_EQ(r.back().end, data.size());
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_LT(r[i].start, r[i].end);
        if (i + 1 < r.size()) {
            EXPECT_EQ(r[i].end, r[i + 1].start);
            // Guards the subtraction below: an end smaller than the pattern would wrap to a huge
            // position.
            ASSERT_GE(r[i].end, pat.size());
            EXPECT_EQ(data.substr(r[i].end - pat.size(), pat.size()), pat);
        }
    }
}

TEST(Scanner, MatchesNaiveReferenceOnRandomData) {
    std::mt19937_64 rng(12345);
    const std::string patterns[] = {"\n", "a", "aa", "ab", "aba", "\r\n", "\r\n\r\n", "abcab"};
    for (int round = 0; round < 3000; ++round) {
        const std::string& pat = patterns[round % std::size(patterns)];
        const size_t len = rng() % 200;
        const std::string data = test::random_bytes(rng, len, round % 2 ? "ab\r\n" : "abcx\n");
        // Both numbers may be 0, so the smallest target and the empty partition request are drawn
        // as well.
        const uint64_t target = rng() % 40;
        const uint64_t count = rng() % 30;
        SCOPED_TRACE(::testing::Message() << "pattern '" << pat << "' data '" << data << "'");

        const R chunks = find_chunk_boundaries_pattern(bytes(data), target, bytes(pat));
        ASSERT_EQ(chunks, test::naive_chunks(data, target, pat)) << "target " << target;
        expect_tiles(chunks, data, pat);

        const R parts = find_partition_boundaries_pattern(bytes(data), count, bytes(pat));
        ASSERT_EQ(parts, test::naive_partitions(data, count, pat)) << "count " << count;
        // A count of 0 gives no ranges even when there is data, so the tiling rules do not apply
        // to it.
        if (count > 0) expect_tiles(parts, data, pat);
        // No range is empty, so there can be no more of them than bytes, whatever count is asked
        // for.
        EXPECT_LE(parts.size(), std::min<uint64_t>(count, len));

        if (pat.size() == 1) {
            EXPECT_EQ(find_chunk_boundaries(bytes(data), target, pat[0]), chunks);
            EXPECT_EQ(find_partition_boundaries(bytes(data), count, pat[0]), parts);
        }
        // Starts the search at a random place inside the data, so matches are cut off at the
        // front. Both answers count from that place. Empty data is handled apart, since the
        // remainder by 0 is undefined.
        const size_t from = len ? rng() % len : 0;
        EXPECT_EQ(find_pattern_in_slice(bytes(data).subspan(from), bytes(pat)),
                  test::naive_find(std::string_view(data).substr(from), pat));
    }
}

TEST(ByteCount, EqualsANaiveCountAtEveryAlignmentAndLength) {
    std::mt19937 rng(7);
    // Eight spare bytes, so that the longest piece, 4096 bytes from start 7, still ends inside the
    // vector.
    std::vector<uint8_t> data(4096 + 8);
    // Bytes whose bit patterns stress the zero-byte test: 0x00, 0x80, 0xff and their neighbours.
    const uint8_t alphabet[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0xfe, 0xff, '\n'};
    for (uint8_t& b : data)
        b = alphabet[rng() % sizeof alphabet];
    for (const uint8_t byte : alphabet) {
        // Eight starts in a row meet every position within an eight-byte word, wherever the
        // vector's memory begins.
        for (size_t start = 0; start < 8; ++start) {
            // The lengths sit around word and block edges. 2040 is 255 words of 8 bytes, as many
            // as a one-byte lane can count without wrapping, so 2039 and 2041 fall on either side
            // of it.
            for (size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 2039, 2040, 2041, 4096}) {
                const Bytes piece(data.data() + start, len);
                const auto want =
                    static_cast<uint64_t>(std::count(piece.begin(), piece.end(), byte));
                ASSERT_EQ(count_byte(piece, byte), want) << int(byte) << " " << start << " " << len;
                // The portable path, which x86-64 uses only for tails.
                ASSERT_EQ(detail::count_byte_words(piece.data(), len, byte), want);
            }
        }
    }
    // Every byte a match: each lane fills to 255 before it is summed.
    const std::vector<uint8_t> same(100000, '\n');
    EXPECT_EQ(count_byte(Bytes(same.data(), same.size()), '\n'), same.size());
    // 100000 bytes are 12500 words, or 49 full rounds of 255 and 5 words more, so both the
    // repeated summing and the remainder are used.
    EXPECT_EQ(detail::count_byte_words(same.data(), same.size(), '\n'), same.size());
}

} // namespace
} // namespace tavrik
