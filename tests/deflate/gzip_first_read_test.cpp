// The index of a gzip file built on several threads by the library's own inflate: the same start
// points as the sequential pass, each resuming to the right bytes, and the same failures.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compressed/compressed_input.h"
#include "compressed/gzip_point_decoder.h"
#include "compressed/index_builder.h"
#include "support/compressed_fixtures.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

// The mask holds one bit per format, at the position of the format's number; the tests below skip
// themselves when gzip's bit is clear.
bool gzip_built() {
    return (tavrik_compressed_formats() >> TAVRIK_FORMAT_GZIP) & 1u;
}

// Reads until a read gives 0 bytes, which marks the end. A failed read is recorded as a test
// failure and ends the loop with the bytes gathered so far.
std::string decode_all(PointDecoder& d) {
    std::string out;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        auto got = d.read(buf);
        if (!got) {
            ADD_FAILURE() << got.error().text();
            return out;
        }
        if (got.value() == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), got.value());
    }
}

TEST(GzipFirstRead, ParallelIndexHasTheSequentialPointsAndEachResumes) {
    if (!gzip_built()) GTEST_SKIP();
    TempDir dir;
    const std::string text = log_text(3000000, 11);
    const std::string plain = dir.write("a.log", text);
    const char* const commands[] = {
        "gzip -1 -c",
        "gzip -6 -c",
        "gzip -9 -c",
        "pigz -p 2 -c",
        "pigz -i -p 2 -c",
        // Two members.
        "sh -c 'head -c 1000000 \"$0\" | gzip -c; tail -c +1000001 \"$0\" | gzip -4 -c'",
    };
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const std::string packed = dir.path() + "/a.gz";
        // The plain path is appended as the last argument, so in the sh -c command it arrives as
        // $0. There head takes bytes 1 to 1000000 and tail starts at 1000001, so the two members
        // together hold the text once, with nothing lost or doubled.
        ASSERT_EQ(
            std::system((std::string(command) + " '" + plain + "' > '" + packed + "'").c_str()), 0);
        PlanInput in;
        in.path = packed;
        auto opened = open_compressed_input(in);
        ASSERT_TRUE(opened);
        // The two builds differ only in the last argument, the thread count; the build with 1 is
        // the reference for the build with 4.
        auto one = build_index(opened.value(), Format::Gzip, 65536, 1);
        ASSERT_TRUE(one) << one.error().text();
        auto four = build_index(opened.value(), Format::Gzip, 65536, 4);
        ASSERT_TRUE(four) << four.error().text();
        EXPECT_EQ(four.value().decompressed_size, text.size());
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(four.value().points.size(), one.value().points.size());
        for (size_t i = 0; i < one.value().points.size(); ++i) {
            const StartPoint& a = one.value().points[i];
            const StartPoint& b = four.value().points[i];
            EXPECT_EQ(a.kind, b.kind);
            EXPECT_EQ(a.decompressed_offset, b.decompressed_offset);
            // A block after an empty stored block may be placed at the byte of its LEN field
            // less three bits; both decode alike.
            EXPECT_LE(a.compressed_bit_offset, b.compressed_bit_offset);
            // The shift allowed for above is the padding between a stored block's three header
            // bits and its LEN field, 0 to 7 bits, so 10 covers it. A block at bit 6 has its
            // header end at 9 and LEN at 16; placed at 16 - 3 = 13, it is 7 bits late.
            EXPECT_LE(b.compressed_bit_offset, a.compressed_bit_offset + 10);
            EXPECT_TRUE(a.packed_window == b.packed_window) << "point " << i;
        }
        // Takes points 1, 8, 15 and so on. Each one is decoded through to the end of the text, so
        // the work grows with the points tried times the text left.
        for (size_t i = 1; i < four.value().points.size(); i += 7) {
            const StartPoint& p = four.value().points[i];
            auto z = open_gzip_zlib_decoder(*opened.value().source, p);
            ASSERT_TRUE(z);
            // The comparison runs to the end of the whole text, so with two members a point in the
            // first must also carry on into the second.
            EXPECT_TRUE(decode_all(*z.value()) == text.substr(p.decompressed_offset))
                << "at bit " << p.compressed_bit_offset;
        }
    }
}

TEST(GzipFirstRead, ParallelIndexFailsLikeTheSequentialPass) {
    if (!gzip_built()) GTEST_SKIP();
    TempDir dir;
    const std::string plain = dir.write("b.log", log_text(2000000, 12));
    const std::string packed = plain + ".gz";
    ASSERT_EQ(std::system(("gzip -6 -c '" + plain + "' > '" + packed + "'").c_str()), 0);
    std::ifstream f(packed, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(f)), {});
    struct Case {
        const char* name;
        size_t at; // where the damage starts (from the end when `from_end`)
        bool from_end;
        bool cut; // cut there instead of flipping bytes
        int32_t kind;
    };
    // A gzip file ends in a 4-byte CRC-32 and a 4-byte length. The byte 6 from the end is
    // therefore the third of the CRC, and a cut 3 from the end leaves 5 of the 8 trailer bytes.
    const Case cases[] = {
        {"flipped deflate bytes", good.size() / 2, false, false, TAVRIK_ERROR_CORRUPT_DATA},
        {"wrong CRC", 6, true, false, TAVRIK_ERROR_CORRUPT_DATA},
        {"cut in the middle", good.size() / 2, false, true, TAVRIK_ERROR_TRUNCATED_DATA},
        {"cut in the trailer", 3, true, true, TAVRIK_ERROR_TRUNCATED_DATA},
    };
    for (const Case& c : cases) {
        Buffer bad{good};
        const size_t at = c.from_end ? good.size() - c.at : c.at;
        // Damage in the trailer flips a single byte, since 64 flips from there would run past the
        // end of the buffer.
        if (c.cut)
            bad.bytes.resize(at);
        else
            for (size_t i = 0; i < (c.from_end ? 1 : 64); ++i)
                bad.bytes[at + i] ^= 0x5a;
        tavrik_input in = bad.input();
        // The damage starts well after the gzip header in every case, so AUTO still has an intact
        // header to recognise.
        EXPECT_EQ(tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 4), nullptr) << c.name;
        EXPECT_EQ(tavrik_last_error_kind(), c.kind) << c.name << ": " << tavrik_last_error();
        // The bound is the damaged size, which for the cut cases is smaller than the good file's.
        EXPECT_LE(tavrik_last_error_offset(), bad.bytes.size()) << c.name;
    }
}

} // namespace
} // namespace tavrik::test
