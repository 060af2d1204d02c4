// Less common shapes of each format, read end to end: every xz check type and a branch filter,
// zstd without checksums, gzip with zero padding after its last member, several xz streams with
// stream padding between them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/compressed_fixtures.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

// Compresses one text with command line tools into less usual forms of xz, zstd and gzip and
// checks that each yields that text again. For each form the test builds an index, compares its
// decompressed size and record count with the text, then reads the tail through the index and the
// whole without it. The helper here drains a reader until a read gives zero bytes. On an error it
// records a test failure and returns what it has so far, so the caller's comparison still runs and
// its readers are still freed.
std::string read_all(tavrik_range_reader* r) {
    std::string out;
    std::vector<uint8_t> buf(65536);
    for (size_t got = 1; got > 0;) {
        if (tavrik_range_reader_read(r, buf.data(), buf.size(), &got) != 0) {
            ADD_FAILURE() << tavrik_last_error();
            return out;
        }
        out.append(reinterpret_cast<const char*>(buf.data()), got);
    }
    return out;
}

TEST(CompressedVariants, EachShapeDecompressesToItsTextFromEveryStartPoint) {
    TempDir dir;
    const std::string text = log_text(700000, 41);
    const std::string plain = dir.write("v.log", text);
    struct Variant {
        const char* name;
        uint32_t format;
        const char* command; // $IN -> $OUT
    };
    // Blocks of 100000 bytes split the text of about 700000 into several xz blocks, so that there
    // is more than one place to start from. In the variant with two streams, tail counts bytes
    // from 1, so +300001 continues right after the first 300000. Its padding is 8 bytes because xz
    // requires a multiple of four.
    const std::vector<Variant> variants = {
        {"xz check none", TAVRIK_FORMAT_XZ,
         "xz --check=none --block-size=100000 -c \"$IN\" > \"$OUT\""},
        {"xz check crc32", TAVRIK_FORMAT_XZ,
         "xz --check=crc32 --block-size=100000 -c \"$IN\" > \"$OUT\""},
        {"xz check sha256", TAVRIK_FORMAT_XZ,
         "xz --check=sha256 --block-size=100000 -c \"$IN\" > \"$OUT\""},
        {"xz x86 filter", TAVRIK_FORMAT_XZ,
         "xz --x86 --lzma2 --block-size=100000 -c \"$IN\" > \"$OUT\""},
        {"xz streams with padding", TAVRIK_FORMAT_XZ,
         "head -c 300000 \"$IN\" | xz -c > \"$OUT\" && head -c 8 /dev/zero >> "
         "\"$OUT\" && "
         "tail -c +300001 \"$IN\" | xz --check=crc32 -c >> \"$OUT\""},
        {"zstd without checksum", TAVRIK_FORMAT_ZSTD, "zstd -q --no-check -c \"$IN\" > \"$OUT\""},
        {"gzip with zero padding", TAVRIK_FORMAT_GZIP,
         "gzip -c \"$IN\" > \"$OUT\" && head -c 512 /dev/zero >> \"$OUT\""},
    };
    const uint8_t nl = '\n';
    const tavrik_record_rule rule = tavrik_delimiter_rule(&nl, 1);
    // Counted straight from the text, as an answer that does not depend on the library's record
    // scan.
    uint64_t lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    for (const Variant& v : variants) {
        // Goes on to the next variant instead of skipping the test, so a library built without one
        // format is still tested on the others.
        if (!((tavrik_compressed_formats() >> v.format) & 1u)) continue;
        const std::string packed = dir.path() + "/v.z";
        const CompressorCase c{v.name, v.format, v.command, 0};
        // A tool that is missing or refuses its options fails the test here rather than skipping
        // it.
        ASSERT_TRUE(compress_with(c, plain, packed)) << v.name;
        const tavrik_input in = tavrik_path_input(packed.c_str(), TAVRIK_SOURCE_PREAD, 0);
        tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 2);
        ASSERT_NE(index, nullptr) << v.name << ": " << tavrik_last_error();
        tavrik_index_info info{};
        // Must be set before the call, as it tells the library how large the caller's struct is.
        info.struct_size = sizeof info;
        ASSERT_EQ(tavrik_index_get_info(index, &info), 0);
        EXPECT_EQ(info.decompressed_size, text.size()) << v.name;
        uint64_t count = 0;
        ASSERT_EQ(tavrik_index_count_records(index, &in, &rule, &count), 0)
            << v.name << ": " << tavrik_last_error();
        EXPECT_EQ(count, lines) << v.name;
        // From the last start point on, and from the start without an index.
        tavrik_range_reader* tail =
            tavrik_index_range_reader(index, &in, text.size() - 1000, text.size());
        ASSERT_NE(tail, nullptr);
        // The text is far longer than the 1000 bytes asked for, so the reader must begin inside
        // the data and drop whatever it decodes before the range.
        EXPECT_EQ(read_all(tail), text.substr(text.size() - 1000)) << v.name;
        tavrik_range_reader_free(tail);
        tavrik_range_reader* whole = tavrik_range_reader_new(&in, nullptr, 0, 0, UINT64_MAX);
        ASSERT_NE(whole, nullptr) << tavrik_last_error();
        // Compared as a plain condition to keep a failure from printing the whole text twice.
        EXPECT_TRUE(read_all(whole) == text) << v.name;
        tavrik_range_reader_free(whole);
        tavrik_index_free(index);
    }
}

} // namespace
} // namespace tavrik::test
