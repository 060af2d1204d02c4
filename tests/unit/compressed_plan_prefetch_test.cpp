// Plans of compressed data by a delimiter made with the planner's first reads at each cut taken
// ahead on threads: the same ranges as one thread, and as the decompressed file, including cuts
// whose first read holds no delimiter.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/compressed_fixtures.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

// Records ending in `delimiter`, mostly short, some far longer than the planner's first read, so
// that some cuts lie well past their targets. A record now and then gets an extra delimiter byte,
// making chains of a delimiter that can overlap itself.
std::string records(size_t bytes, const std::string& delimiter, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s;
    while (s.size() < bytes) {
        const size_t n = rng() % 8 == 0 ? 20000 + rng() % 30000 : rng() % 200;
        s += random_bytes(rng, n, "abcdefgh ijklm,");
        if (rng() % 16 == 0) s += delimiter.back();
        s += delimiter;
    }
    return s;
}

struct Packing {
    const char* name;
    const char* command; // as CompressorCase's
};

TEST(CompressedPlanPrefetch, PlansOnThreadsEqualThoseOfOneThreadAndOfTheDecompressedFile) {
    const std::vector<Packing> packings = {
        {"xz_blocks", "xz -T2 --block-size=100000 -c \"$IN\" > \"$OUT\""},
        {"zstd_frames", "split -b 150000 -d \"$IN\" \"$OUT.p\" && for p in \"$OUT\".p*; do zstd -q "
                        "-c \"$p\"; done > \"$OUT\""},
        {"zstd_single", "zstd -q -c \"$IN\" > \"$OUT\""},
    };
    const uint32_t built = tavrik_compressed_formats();
    TempDir dir;
    for (const std::string delimiter : {"\n", "\r\n", "||||"}) {
        const std::string text = records(1500000, delimiter, delimiter.size());
        const std::string plain = dir.write("data", text);
        for (const Packing& p : packings) {
            const uint32_t format = p.name[0] == 'x' ? TAVRIK_FORMAT_XZ : TAVRIK_FORMAT_ZSTD;
            if (!((built >> format) & 1u)) continue;
            const std::string packed = plain + "." + p.name;
            if (!compress_with(CompressorCase{p.name, format, p.command, 0}, plain, packed))
                GTEST_SKIP() << "no tool for " << p.name;
            const tavrik_input plain_in = tavrik_path_input(plain.c_str(), TAVRIK_SOURCE_PREAD, 0);
            const tavrik_input in = tavrik_path_input(packed.c_str(), TAVRIK_SOURCE_PREAD, 0);
            tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 2);
            ASSERT_NE(index, nullptr) << tavrik_last_error();
            tavrik_index_info info{};
            info.struct_size = sizeof info;
            ASSERT_EQ(tavrik_index_get_info(index, &info), 0);
            EXPECT_EQ(info.start_points > 1, p.name != std::string("zstd_single")) << p.name;

            tavrik_record_rule rule = tavrik_delimiter_rule(
                reinterpret_cast<const uint8_t*>(delimiter.data()), delimiter.size());
            size_t read_on = 0; // cuts further from their target than the first read reaches
            for (size_t n : {2, 7, 13, 40}) {
                rule.threads = 1;
                const auto expected = plan_of(nullptr, plain_in, n, rule);
                const auto alone = plan_of(index, in, n, rule);
                rule.threads = 4;
                const auto threaded = plan_of(index, in, n, rule);
                EXPECT_TRUE(same_plan(alone, expected)) << p.name << " n=" << n;
                EXPECT_TRUE(same_plan(threaded, expected)) << p.name << " n=" << n;
                for (size_t i = 0; i + 1 < expected.size(); ++i)
                    if (expected[i].end > text.size() * (i + 1) / n + 8192) ++read_on;
            }
            EXPECT_GT(read_on, 0u) << p.name;
            tavrik_index_free(index);
        }
    }
}

} // namespace
} // namespace tavrik::test
