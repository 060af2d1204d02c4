// The index built while every decompressed byte is handed to the caller: each byte once, in
// order, the same index as a build alone, and the caller's stop and damaged data as failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/compressed_fixtures.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

// What write_fn saw, and when it stops.
struct Collected {
    // Holds accepted pieces only, so after a stop its size is the decompressed offset of the
    // refused piece.
    std::string bytes;
    uint64_t next_offset = 0;
    // Stays set once a gap, a repeat or an empty piece has been seen, so one check after the build
    // covers all calls.
    bool out_of_order = false;
    // Counts the refused call too, which lets a test see whether the build calls again after a
    // stop.
    size_t calls = 0;
    size_t stop_at_call = SIZE_MAX; // returns non-zero on this call
    std::string watched;            // a file whose mappings the first call counts
    // Stays -1 when nothing is watched or no call came, so a test for more than zero mappings
    // fails in both cases.
    int mappings = -1;
};

// The write callback of the streaming builds; context is the test's Collected. It returns before
// recording anything when it refuses a piece, and otherwise checks that the piece starts where the
// last one ended.
int32_t collect(void* context, uint64_t offset, const uint8_t* data, size_t len) {
    auto* c = static_cast<Collected*>(context);
    // Counted inside the callback because the mapping matters while the build is still running,
    // not after it returned.
    if (c->calls == 0 && !c->watched.empty()) c->mappings = count_mappings_of(c->watched);
    // Compares the number of earlier calls, so stop_at_call = 3 accepts three pieces, refuses the
    // fourth and leaves calls at 4.
    if (c->calls++ == c->stop_at_call) return 1;
    if (offset != c->next_offset || len == 0) c->out_of_order = true;
    c->bytes.append(reinterpret_cast<const char*>(data), len);
    c->next_offset = offset + len;
    return 0;
}

// Saves in two steps: without a buffer the call returns -2 and sets the size needed, then a buffer
// of just that size is filled. The bytes let two indexes be compared whole.
std::vector<uint8_t> saved(const tavrik_index* index) {
    size_t size = 0;
    EXPECT_EQ(tavrik_index_save(index, nullptr, 0, &size), -2);
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(tavrik_index_save(index, bytes.data(), bytes.size(), &size), 0);
    return bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // build opens it. An earlier file of that name is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

class StreamingBuild : public ::testing::TestWithParam<CompressorCase> {};

// Runs a streaming and a plain build on the same packed file with the same settings, for each
// source mode and thread count. The streamed bytes are compared with the source text and the two
// indexes by their saved form.
TEST_P(StreamingBuild, HandsEveryByteOnceInOrderAndGivesTheIndexOfABuildAlone) {
    const CompressorCase& c = GetParam();
    if (((tavrik_compressed_formats() >> c.format) & 1u) == 0) GTEST_SKIP();
    TempDir dir;
    const std::string text = log_text(1500000, 11);
    const std::string plain = dir.write("a.log", text);
    const std::string packed = plain + ".z";
    if (!compress_with(c, plain, packed)) GTEST_SKIP() << c.name << " is not installed";
    // Read by positional reads, or mapped for the parallel gzip pass.
    for (const uint32_t mode : {TAVRIK_SOURCE_PREAD, TAVRIK_SOURCE_MMAP})
        for (const uint32_t threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, mode " + std::to_string(mode));
            const tavrik_input in = tavrik_path_input(packed.c_str(), mode, 0);
            Collected got;
            got.watched = packed;
            tavrik_index* streamed = tavrik_index_build_streaming(&in, TAVRIK_FORMAT_AUTO, 65536,
                                                                  threads, collect, &got);
            ASSERT_NE(streamed, nullptr) << tavrik_last_error();
            EXPECT_FALSE(got.out_of_order);
            // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of two texts
            // of about 1.5 MB.
            EXPECT_TRUE(got.bytes == text) << got.bytes.size() << " bytes of " << text.size();
            // gzip decoded to find checkpoints hands bytes on during the pass, which maps the
            // file only when threads decode it and the mode allows a mapping.
            if (c.structure == TAVRIK_STRUCTURE_CHECKPOINTS) {
                // Of the four combinations only four threads with the mmap mode may show a
                // mapping; the other three must show none.
                EXPECT_EQ(got.mappings > 0, threads > 1 && mode == TAVRIK_SOURCE_MMAP);
            }
            tavrik_index* alone = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, threads);
            ASSERT_NE(alone, nullptr) << tavrik_last_error();
            EXPECT_EQ(saved(streamed), saved(alone));
            tavrik_index_free(alone);
            tavrik_index_free(streamed);
        }
}

// GoogleTest takes only letters, digits and underscores in these names, and each must be unique,
// so the names of the compressor cases have to keep to that.
INSTANTIATE_TEST_SUITE_P(Compressors, StreamingBuild, ::testing::ValuesIn(compressor_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamingBuildFailures, AStopDamagedDataAndNoCallbackAreTheirOwnFailures) {
    if (((tavrik_compressed_formats() >> TAVRIK_FORMAT_GZIP) & 1u) == 0) GTEST_SKIP();
    TempDir dir;
    const std::string plain = dir.write("a.log", log_text(3000000, 12));
    const std::string packed = plain + ".gz";
    ASSERT_EQ(std::system(("gzip -6 -c '" + plain + "' > '" + packed + "'").c_str()), 0);
    const tavrik_input in = tavrik_path_input(packed.c_str(), TAVRIK_SOURCE_PREAD, 0);

    // A missing callback is refused as an argument error, not treated as a build without
    // streaming.
    EXPECT_EQ(tavrik_index_build_streaming(&in, TAVRIK_FORMAT_AUTO, 0, 1, nullptr, nullptr),
              nullptr);
    EXPECT_STREQ(tavrik_last_error(), "write_fn is null");
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_ARGUMENT);

    for (const uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        Collected got;
        got.stop_at_call = 3;
        EXPECT_EQ(
            tavrik_index_build_streaming(&in, TAVRIK_FORMAT_AUTO, 65536, threads, collect, &got),
            nullptr);
        EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_STOPPED);
        // The message must give the offset of the refused piece, which equals the bytes accepted
        // before it, whatever size the pieces have on one or four threads.
        EXPECT_EQ(std::string(tavrik_last_error()),
                  "stopped by the caller at decompressed offset " +
                      std::to_string(got.bytes.size()));
        EXPECT_EQ(got.calls, 4u) << "called again after it stopped";
    }

    const std::string good = read_file(packed);
    struct Case {
        const char* name;
        std::string bytes;
        int32_t kind;
    };
    std::string flipped = good;
    // Damages 64 bytes in the middle, well past the header, so decoding starts normally and fails
    // on the way.
    for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i)
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    std::string bad_crc = good;
    // A gzip member ends with four bytes of CRC and four of size, so the eighth byte from the end
    // is the first of the CRC. The compressed data itself stays intact and only the final
    // comparison can fail.
    bad_crc[good.size() - 8] = static_cast<char>(bad_crc[good.size() - 8] ^ 1);
    // The shortened file is a correct beginning without an end, and it must be told apart from
    // data that is wrong.
    const std::vector<Case> cases = {
        {"flipped bytes", flipped, TAVRIK_ERROR_CORRUPT_DATA},
        {"wrong CRC", bad_crc, TAVRIK_ERROR_CORRUPT_DATA},
        {"cut short", good.substr(0, good.size() * 2 / 3), TAVRIK_ERROR_TRUNCATED_DATA},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path() + "/damaged.gz";
        write_file(path, c.bytes);
        const tavrik_input damaged = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
        for (const uint32_t threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
            Collected got;
            EXPECT_EQ(tavrik_index_build_streaming(&damaged, TAVRIK_FORMAT_AUTO, 65536, threads,
                                                   collect, &got),
                      nullptr);
            EXPECT_EQ(tavrik_last_error_kind(), c.kind) << tavrik_last_error();
            // UINT64_MAX would mean that no position was given; each of these failures has to
            // carry one.
            EXPECT_NE(tavrik_last_error_offset(), UINT64_MAX);
            // Pieces may have been handed on before the fault is met, and those must still be in
            // order and without gaps.
            EXPECT_FALSE(got.out_of_order);
        }
    }
}

} // namespace
} // namespace tavrik::test
