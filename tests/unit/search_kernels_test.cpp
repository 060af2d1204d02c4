// Byte and pattern search, chunking and partitioning, run once per search kernel and checked
// against plain reference implementations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/byte_rank.h"
#include "scanner/byte_search.h"
#include "scanner/chunk_boundaries.h"
#include "scanner/partition_boundaries.h"
#include "scanner/search_kernels.h"
#include "support/naive_reference.h"
#include "support/search_kernel_param.h"
#include "support/test_files.h"

namespace {

using tavrik::Bytes;
using tavrik::npos;
using tavrik::Ranges;
using tavrik::test::naive_chunks;
using tavrik::test::naive_find;
using tavrik::test::naive_partitions;

Bytes bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using ByteSearch = tavrik::test::PerKernel;
using PatternSearch = tavrik::test::PerKernel;
using Boundaries = tavrik::test::PerKernel;

// Every alignment, every length up to past the widest unrolled step, the match at every
// position: the kernels' heads, loop bodies and tails all meet each case. The background holds
// d - 1 and d + 1 (the neighbours a borrow or a carry could confuse with d) and a second d
// after the first.
TEST_P(ByteSearch, FirstMatchAtEveryAlignmentLengthAndPosition) {
    const uint8_t d = '\n';
    std::vector<uint8_t> buf(4096 + 256);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (size_t n : {511, 512, 513, 1023, 1025, 4096 + 7})
        lengths.push_back(n);
    for (size_t align = 0; align < 64; ++align) {
        uint8_t* p = buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) + align;
        for (size_t n : lengths) {
            for (size_t k = 0; k < n; ++k)
                p[k] = static_cast<uint8_t>(k % 3 == 0 ? d + 1 : d - 1);
            ASSERT_EQ(tavrik::find_byte_in_slice(Bytes(p, n), d), npos) << align << " " << n;
            const size_t step = n > 300 ? 7 : 1;
            for (size_t at = 0; at < n; at += step) {
                p[at] = d;
                if (at + 5 < n) p[at + 5] = d;
                ASSERT_EQ(tavrik::find_byte_in_slice(Bytes(p, n), d), at)
                    << "align " << align << " len " << n;
                p[at] = d - 1;
                if (at + 5 < n) p[at + 5] = d - 1;
            }
        }
    }
}

TEST_P(ByteSearch, EveryByteValue) {
    // The vector compares are signed on some instruction sets; bytes above 0x7F must not care.
    std::vector<uint8_t> buf(200);
    for (unsigned d = 0; d < 256; ++d) {
        for (size_t i = 0; i < buf.size(); ++i)
            buf[i] = static_cast<uint8_t>(d ^ 0x80 ^ (i & 1));
        buf[150] = static_cast<uint8_t>(d);
        EXPECT_EQ(tavrik::find_byte_in_slice(Bytes(buf), static_cast<uint8_t>(d)), 150u) << d;
    }
}

TEST_P(PatternSearch, EdgeCases) {
    struct Case {
        std::string_view hay, pat;
        size_t want;
    };
    const Case cases[] = {
        {"abcabd", "abd", 3},   {"aab", "ab", 1},        {"xyza", "ab", npos},
        {"xxab", "ab", 2},      {"ab", "ab", 0},         {"ab", "abc", npos},
        {"aaaa", "aa", 0},      {"\r\r\r\n", "\r\n", 2}, {"", "", npos},
        {"abc", "", npos},      {"", "a", npos},         {"hello\nworld\n", "\n", 5},
        {"abababab", "bab", 1}, {"aaaaaaab", "aab", 5},  {"ab\xfe\xff", "\xfe\xff", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tavrik::find_pattern_in_slice(bytes(c.hay), bytes(c.pat)), c.want)
            << "'" << c.hay << "' / '" << c.pat << "'";
}

// Random haystacks over tiny alphabets, with needles cut from the haystack (so they occur) and
// then possibly mutated (so near-misses abound and the filter's false candidates pile up).
TEST_P(PatternSearch, MatchesNaiveSearchOnRandomInput) {
    std::mt19937_64 rng(7);
    for (std::string_view alphabet : {"ab", "abc", "a\n", "xyz\r\n"}) {
        for (int round = 0; round < 400; ++round) {
            const size_t n = std::uniform_int_distribution<size_t>(0, 700)(rng);
            const std::string hay = tavrik::test::random_bytes(rng, n, alphabet);
            const size_t m = std::uniform_int_distribution<size_t>(2, 80)(rng);
            std::string pat;
            if (n >= m && rng() % 4 != 0) {
                pat = hay.substr(rng() % (n - m + 1), m);
                if (rng() % 2 != 0) pat[rng() % m] = alphabet[rng() % alphabet.size()];
            } else {
                pat = tavrik::test::random_bytes(rng, m, alphabet);
            }
            ASSERT_EQ(tavrik::find_pattern_in_slice(bytes(hay), bytes(pat)), naive_find(hay, pat))
                << "hay '" << hay << "' pat '" << pat << "'";
        }
    }
}

// Inputs built to defeat a candidate filter: runs of one byte and periodic text, with needles
// that nearly match everywhere. The occurrence near the end must still be found exactly.
TEST_P(PatternSearch, AdversarialInputsFindTheFirstOccurrence) {
    for (size_t m : {2, 3, 8, 32, 33, 64, 257}) {
        const std::string runs(20000, 'a');
        std::string needle = std::string(m - 1, 'a') + "b";
        EXPECT_EQ(tavrik::find_pattern_in_slice(bytes(runs), bytes(needle)), npos) << m;
        EXPECT_EQ(tavrik::find_pattern_in_slice(bytes(runs + needle), bytes(needle)), runs.size())
            << m;

        std::string periodic;
        while (periodic.size() < 20000)
            periodic += "ab";
        needle.clear();
        while (needle.size() + 1 < m)
            needle += "ab";
        needle += needle.size() % 2 == 0 ? "b" : "bb";
        needle.resize(m);
        const std::string hay = periodic + needle + periodic;
        EXPECT_EQ(tavrik::find_pattern_in_slice(bytes(hay), bytes(needle)), naive_find(hay, needle))
            << m;
    }
}

using PairSearch = tavrik::test::PerKernel;

// The candidate filter of the forced kernel, called directly: counts up to past the widest
// unrolled step, many alignments, gaps below, at and above each vector width, and the hit at
// every position. The background holds a at every other position and never b, so every vector
// has first-byte candidates that the second byte must reject.
TEST_P(PairSearch, FirstHitAtEveryAlignmentCountGapAndPosition) {
    const auto find_pair = tavrik::detail::pair_kernel(GetParam());
    const uint8_t a = 'a', b = 'b';
    std::vector<uint8_t> buf(1024);
    for (size_t gap : {1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200}) {
        for (size_t align = 0; align < 64; align += 3) {
            uint8_t* p = buf.data() + (64 - reinterpret_cast<uintptr_t>(buf.data()) % 64) + align;
            for (size_t count = 0; count + gap <= 400; count += count < 140 ? 1 : 37) {
                for (size_t k = 0; k < count + gap; ++k)
                    p[k] = k % 2 == 0 ? a : static_cast<uint8_t>('c'); // a everywhere, b nowhere
                ASSERT_EQ(find_pair(p, count, gap, a, b), npos) << gap << " " << count;
                for (size_t at = 0; at < count; ++at) {
                    const uint8_t saved[2] = {p[at], p[at + gap]};
                    p[at] = a;
                    p[at + gap] = b;
                    ASSERT_EQ(find_pair(p, count, gap, a, b), at)
                        << "gap " << gap << " align " << align << " count " << count;
                    p[at] = saved[0];
                    p[at + gap] = saved[1];
                }
            }
        }
    }
}

TEST(TwoWay, MatchesNaiveSearch) {
    // Small alphabets give both periodic and non-periodic needles.
    std::mt19937_64 rng(11);
    for (std::string_view alphabet : {"ab", "abc", "aab"}) {
        for (int round = 0; round < 3000; ++round) {
            const size_t m = std::uniform_int_distribution<size_t>(1, 24)(rng);
            const size_t n = std::uniform_int_distribution<size_t>(m, 200)(rng);
            const std::string hay = tavrik::test::random_bytes(rng, n, alphabet);
            std::string pat = tavrik::test::random_bytes(rng, m, alphabet);
            if (round % 2 == 0) pat = hay.substr(rng() % (n - m + 1), m);
            const auto* h = reinterpret_cast<const uint8_t*>(hay.data());
            const auto* p = reinterpret_cast<const uint8_t*>(pat.data());
            ASSERT_EQ(tavrik::detail::find_two_way(h, n, p, m), naive_find(hay, pat))
                << "hay '" << hay << "' pat '" << pat << "'";
        }
    }
}

TEST(ByteRank, EveryByteHasItsOwnRank) {
    std::vector<bool> seen(256);
    for (unsigned b = 0; b < 256; ++b) {
        const uint8_t r = tavrik::detail::byte_rank(static_cast<uint8_t>(b));
        EXPECT_FALSE(seen[r]) << b;
        seen[r] = true;
    }
}

// Chunking and partitioning on random data, with every kernel, against the references above.
TEST_P(Boundaries, ChunksAndPartitionsMatchReference) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 300; ++round) {
        const size_t n = std::uniform_int_distribution<size_t>(0, 3000)(rng);
        const std::string data = tavrik::test::random_bytes(
            rng, n, round % 2 == 0 ? "abcdefgh\n" : "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n");
        const uint64_t target = std::uniform_int_distribution<uint64_t>(0, 400)(rng);
        const uint64_t count = std::uniform_int_distribution<uint64_t>(0, 70)(rng);
        const Ranges by_byte = tavrik::find_chunk_boundaries(bytes(data), target, '\n');
        ASSERT_EQ(by_byte, naive_chunks(data, target, "\n")) << round;
        ASSERT_EQ(tavrik::find_partition_boundaries(bytes(data), count, '\n'),
                  naive_partitions(data, count, "\n"))
            << round;
        for (std::string_view pat : {"\r\n", "a\r\na", "\n", "aaaaaaaaaaaaaaaaaaaaaaa\r"}) {
            ASSERT_EQ(tavrik::find_chunk_boundaries_pattern(bytes(data), target, bytes(pat)),
                      naive_chunks(data, target, pat))
                << round << " '" << pat << "'";
            ASSERT_EQ(tavrik::find_partition_boundaries_pattern(bytes(data), count, bytes(pat)),
                      naive_partitions(data, count, pat))
                << round << " '" << pat << "'";
        }
    }
}

TAVRIK_ALL_KERNELS(ByteSearch);
TAVRIK_ALL_KERNELS(PatternSearch);
TAVRIK_ALL_KERNELS(PairSearch);
TAVRIK_ALL_KERNELS(Boundaries);

} // namespace
