// gzip inside: deflate checkpoints at bit offsets, both inflaters resuming from them, and the
// failures of damaged, short and changed data.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <fstream>
#include <functional>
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

// Tests gzip at two levels: the internal decoders opened straight at an index's start points, and
// the C interface above them. Fixture supplies a text and its packed copy; tests index that copy,
// from its file or from memory, then compare output with slices of the text or expect a certain
// error kind and message. The last error belongs to the latest failing call, so it is checked
// before another call can replace it. Damage is done to copies, which leaves the good bytes for
// comparison. The threaded test also takes in other formats, and the last one covers data that is
// not compressed.
bool gzip_built() {
    return (tavrik_compressed_formats() >> TAVRIK_FORMAT_GZIP) & 1u;
}

// Reads the file byte for byte; the empty braces make the end iterator. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Does for an internal decoder what a drain loop does for a C reader. The result must be tested
// before value() is used, and a read of zero bytes is the end.
std::string decode_all(PointDecoder& d) {
    std::string out;
    std::vector<uint8_t> buf(50000);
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

// The members depend on each other in declaration order: plain needs dir and text, and packed
// needs plain. Reordering them would use a member before it is initialized.
struct Fixture {
    TempDir dir;
    std::string text = log_text(2000000, 5);
    std::string plain = dir.write("a.log", text);
    std::string packed = plain + ".gz";
    Fixture() {
        // With -c gzip writes to standard output and keeps its input, which tests still need as
        // f.plain.
        const int rc = std::system(("gzip -6 -c '" + plain + "' > '" + packed + "'").c_str());
        // A constructor cannot use ASSERT macros, so it throws. The members are already built by
        // then, so dir is still destroyed and removes the directory.
        if (rc != 0) throw std::runtime_error("gzip failed");
    }
};

// Resumes at each deflate checkpoint and decodes to the end of the data, so a wrong bit position
// or window shows up as a wrong tail of the text.
TEST(CompressedGzip, BothInflatersResumeAtEveryCheckpointIncludingOddBitOffsets) {
    if (!gzip_built()) GTEST_SKIP();
    Fixture f;
    PlanInput in;
    in.path = f.packed;
    auto opened = open_compressed_input(in);
    ASSERT_TRUE(opened);
    auto index = build_index(opened.value(), Format::Gzip, 65536, 1);
    ASSERT_TRUE(index) << index.error().text();
    size_t odd = 0;
    // Makes sure the loop has something to test: 2000000 bytes at a spacing of 65536 allow about
    // 30 points.
    ASSERT_GT(index.value().points.size(), 20u);
    for (const StartPoint& p : index.value().points) {
        if (p.kind != StartPoint::Kind::Deflate) continue;
        // Adds 1 when the checkpoint is not on a byte boundary: bit 83 leaves 3 and counts, bit 80
        // leaves 0 and does not.
        odd += p.compressed_bit_offset % 8 != 0;
        const std::string expected = f.text.substr(p.decompressed_offset);
        auto z = open_gzip_zlib_decoder(*opened.value().source, p);
        ASSERT_TRUE(z);
        EXPECT_TRUE(decode_all(*z.value()) == expected)
            << "zlib at bit " << p.compressed_bit_offset;
#if defined(TAVRIK_HAVE_ISAL)
        // Starts from the same point as zlib above, so both inflaters must accept the same stored
        // bit offset and window.
        auto isal = open_gzip_isal_decoder(*opened.value().source, p);
        ASSERT_TRUE(isal);
        EXPECT_TRUE(decode_all(*isal.value()) == expected)
            << "ISA-L at bit " << p.compressed_bit_offset;
#endif
    }
    EXPECT_GT(odd, 5u); // most blocks end inside a byte
    // Index size: windows stored compressed keep it small even at this close spacing.
    tavrik_input cin = tavrik_path_input(f.packed.c_str(), TAVRIK_SOURCE_PREAD, 0);
    // A spacing of 0 asks for the default, expected below to be 8388608 bytes, more than the whole
    // text.
    tavrik_index* x = tavrik_index_build(&cin, TAVRIK_FORMAT_GZIP, 0, 1);
    ASSERT_NE(x, nullptr);
    tavrik_index_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(tavrik_index_get_info(x, &info), 0);
    EXPECT_EQ(info.spacing, 8u << 20);
    EXPECT_EQ(info.structure, TAVRIK_STRUCTURE_SINGLE); // 2 MB: no checkpoint at 8 MiB spacing
    tavrik_index_free(x);
}

// Reads a range only for its outcome and drops the bytes: 0 if the end was reached, -1 if no
// reader could be opened, otherwise the code of the failed read.
int32_t read_range(const tavrik_index* index, tavrik_input& in, uint64_t start, uint64_t end) {
    tavrik_range_reader* r = tavrik_index_range_reader(index, &in, start, end);
    if (r == nullptr) return -1;
    std::vector<uint8_t> buf(65536);
    int32_t rc = 0;
    for (size_t got = 1; rc == 0 && got > 0;)
        rc = tavrik_range_reader_read(r, buf.data(), buf.size(), &got);
    // Callers look at the last error after this function returns, so they count on the free
    // leaving it in place.
    tavrik_range_reader_free(r);
    return rc;
}

// Applies one kind of damage at a time and expects the same error kind from building an index and
// from reading the stream. It then reads damaged bytes under an index made from good ones.
TEST(CompressedGzip, DamagedOrShortDataFailsWithItsKindAndCompressedOffset) {
    if (!gzip_built()) GTEST_SKIP();
    Fixture f;
    Buffer good{read_file(f.packed)};
    tavrik_input in = good.input();
    tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 1);
    ASSERT_NE(index, nullptr) << tavrik_last_error();

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        int32_t kind;
        const char* words;
    };
    const size_t n = good.bytes.size();
    // A gzip member ends with four bytes of CRC-32 and four of size, so size() - 6 falls in the
    // first and size() - 2 in the second. Byte 3 of the header holds the flags, with 0x80 a
    // reserved one. The fixed header has 10 bytes, so 7 end inside it, and n - 3 leaves 5 of the 8
    // trailer bytes.
    const std::vector<Case> cases = {
        {"flipped deflate bytes",
         [](std::string& b) {
             for (size_t i = 0; i < 64; ++i)
                 b[b.size() / 2 + i] ^= 0x5a;
         },
         TAVRIK_ERROR_CORRUPT_DATA, "corrupt gzip data at compressed offset"},
        {"wrong CRC", [](std::string& b) { b[b.size() - 6] ^= 1; }, TAVRIK_ERROR_CORRUPT_DATA,
         "CRC-32 mismatch in the member at compressed offset 0"},
        {"wrong size", [](std::string& b) { b[b.size() - 2] ^= 1; }, TAVRIK_ERROR_CORRUPT_DATA,
         "size mismatch"},
        {"reserved header flag", [](std::string& b) { b[3] = static_cast<char>(0x80); },
         TAVRIK_ERROR_CORRUPT_DATA, "reserved header flags"},
        {"trailing garbage", [](std::string& b) { b += "garbage"; }, TAVRIK_ERROR_CORRUPT_DATA,
         "data after the last member is not a gzip member"},
        {"cut in the middle", [n](std::string& b) { b.resize(n / 2); }, TAVRIK_ERROR_TRUNCATED_DATA,
         "the stream ends at compressed offset"},
        {"cut in the trailer", [n](std::string& b) { b.resize(n - 3); },
         TAVRIK_ERROR_TRUNCATED_DATA, "inside the trailer of the member at compressed offset 0"},
        {"cut in the header", [](std::string& b) { b.resize(7); }, TAVRIK_ERROR_TRUNCATED_DATA,
         "inside a member header"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy. The damage comes before input(), because changing
        // the length of the string can move its bytes.
        Buffer bad{good.bytes};
        c.damage(bad.bytes);
        tavrik_input bad_in = bad.input();
        // Building an index decodes everything.
        EXPECT_EQ(tavrik_index_build(&bad_in, TAVRIK_FORMAT_AUTO, 65536, 1), nullptr) << c.name;
        EXPECT_EQ(tavrik_last_error_kind(), c.kind) << c.name;
        ASSERT_NE(tavrik_last_error(), nullptr);
        EXPECT_NE(std::string(tavrik_last_error()).find(c.words), std::string::npos)
            << c.name << ": " << tavrik_last_error();
        // UINT64_MAX would mean that no offset was recorded. The limit is the size of the damaged
        // copy, which can be longer or shorter than the good one.
        EXPECT_NE(tavrik_last_error_offset(), UINT64_MAX) << c.name;
        EXPECT_LE(tavrik_last_error_offset(), bad.bytes.size()) << c.name;
        // So does reading the whole stream from its start.
        tavrik_range_reader* whole = tavrik_range_reader_new(&bad_in, nullptr, 0, 0, UINT64_MAX);
        // Damage near the start may already stop the reader from opening. If it does open, reading
        // must fail with the same kind as the index build.
        if (whole != nullptr) {
            std::vector<uint8_t> buf(65536);
            int32_t rc = 0;
            for (size_t got = 1; rc == 0 && got > 0;)
                rc = tavrik_range_reader_read(whole, buf.data(), buf.size(), &got);
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(tavrik_last_error_kind(), c.kind) << c.name;
            tavrik_range_reader_free(whole);
        }
    }
    // Under an index of the good bytes, a damaged middle fails the range over it and the
    // count, and the decoder stops there too.
    Buffer bad{good.bytes};
    // The length stays the same and the index comes from the good bytes, so the error has to be
    // corrupt data found while decoding, not a stale index.
    for (size_t i = 0; i < 64; ++i)
        bad.bytes[bad.bytes.size() / 2 + i] ^= 0x5a;
    tavrik_input bad_in = bad.input();
    EXPECT_EQ(read_range(index, bad_in, 0, f.text.size()), -1);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_CORRUPT_DATA);
    const uint8_t nl = '\n';
    const tavrik_record_rule rule = tavrik_delimiter_rule(&nl, 1);
    uint64_t count = 0;
    EXPECT_EQ(tavrik_index_count_records(index, &bad_in, &rule, &count), -1);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_CORRUPT_DATA);
    // The same index still reads the good bytes, which shows that the failures came from the data
    // and left the index usable.
    EXPECT_EQ(read_range(index, in, 0, f.text.size()), 0) << tavrik_last_error();
    tavrik_index_free(index);

    tavrik_decoder* d = tavrik_decoder_new(TAVRIK_FORMAT_GZIP);
    std::vector<uint8_t> out(1 << 22);
    size_t used = 0, written = 0;
    // Half a stream is no error while it is being fed, since more could follow; finish is what
    // turns the missing rest into truncated data. The 4194304 bytes of output space exceed the
    // whole text, so a full buffer cannot be the cause.
    ASSERT_EQ(tavrik_decoder_feed(d, reinterpret_cast<const uint8_t*>(good.bytes.data()), n / 2,
                                  &used, out.data(), out.size(), &written),
              0);
    EXPECT_EQ(tavrik_decoder_finish(d), -1);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_TRUNCATED_DATA);
    tavrik_decoder_free(d);
}

TEST(CompressedGzip, AnIndexIsRefusedForOtherDataAndWhenItsFileChanged) {
    if (!gzip_built()) GTEST_SKIP();
    Fixture f;
    tavrik_input in = tavrik_path_input(f.packed.c_str(), TAVRIK_SOURCE_PREAD, 0);
    tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 1);
    ASSERT_NE(index, nullptr);
    size_t size = 0;
    ASSERT_EQ(tavrik_index_save(index, nullptr, 0, &size), -2);
    std::vector<uint8_t> saved(size);
    ASSERT_EQ(tavrik_index_save(index, saved.data(), size, &size), 0);

    // Expects the load to be refused as stale with the given words in the message. The free is
    // there for an index that loads against expectation, and the checks after it need the last
    // error to survive that call.
    auto load_fails = [&](const std::vector<uint8_t>& bytes, const char* words) {
        tavrik_index* x = tavrik_index_load(&in, bytes.data(), bytes.size());
        EXPECT_EQ(x, nullptr) << words;
        tavrik_index_free(x);
        EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_STALE_INDEX) << words;
        EXPECT_NE(std::string(tavrik_last_error() ? tavrik_last_error() : "").find(words),
                  std::string::npos)
            << tavrik_last_error();
    };
    std::vector<uint8_t> flipped = saved;
    // One changed bit in the middle is enough; the magic and version at the front stay intact, so
    // the checksum has to catch it.
    flipped[saved.size() / 2] ^= 1;
    load_fails(flipped, "index is corrupt (checksum)");
    load_fails(std::vector<uint8_t>(saved.begin(), saved.begin() + 40), "index is truncated");
    load_fails(std::vector<uint8_t>(100, 'x'), "not an index (wrong magic)");
    std::vector<uint8_t> newer = saved;
    // Byte 4 holds the format version. The message must name the version found there and not just
    // call the index corrupt.
    newer[4] = 9;
    load_fails(newer, "format version 9");

    // Another file, and the same file changed (its mtime), are not the indexed input.
    struct stat st {};
    ASSERT_EQ(stat(f.packed.c_str(), &st), 0);
    // The members are access time and then modification time. Only the second moves, by 100 whole
    // seconds, so the change shows even where timestamps are coarse.
    struct utimbuf t {
        st.st_atime, st.st_mtime - 100
    };
    ASSERT_EQ(utime(f.packed.c_str(), &t), 0);
    // These saved bytes are undamaged and the file's content is the same, so the modification time
    // alone causes the refusal.
    load_fails(saved, "index is stale: the input's mtime differs");
    const uint8_t nl = '\n';
    const tavrik_record_rule rule = tavrik_delimiter_rule(&nl, 1);
    ::ByteRange r[4];
    size_t count = 0;
    // The index already in memory is refused as well: the input is checked when an index is used,
    // not just when it is loaded.
    EXPECT_EQ(tavrik_index_plan(index, &in, 4, &rule, r, 4, &count), -1);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_STALE_INDEX);
    tavrik_index_free(index);

    // Plain data is not compressed.
    tavrik_input plain = tavrik_path_input(f.plain.c_str(), TAVRIK_SOURCE_PREAD, 0);
    EXPECT_EQ(tavrik_index_build(&plain, TAVRIK_FORMAT_AUTO, 0, 1), nullptr);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_ARGUMENT);
    EXPECT_STREQ(tavrik_last_error(), "input is not compressed");
    // Naming the format leaves no detection to say that the data is uncompressed, so the same file
    // now fails as corrupt gzip and not as a wrong argument.
    EXPECT_EQ(tavrik_index_build(&plain, TAVRIK_FORMAT_GZIP, 0, 1), nullptr);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_CORRUPT_DATA);
}

// Large enough to be split among threads: the threaded CSV plans and counts of the decompressed
// data, made from segments that begin at start points, equal one reading of the plain file.
TEST(CompressedGzip, ThreadedPlansAndCountsEqualThoseOfThePlainFile) {
    TempDir dir;
    for (const auto& c : compressor_cases()) {
        const std::string name = c.name;
        if (name != "gzip" && name != "bgzf" && name != "bzip2" && name != "xz_blocks") continue;
        if (!((tavrik_compressed_formats() >> c.format) & 1u)) continue;
        for (const bool csv : {true, false}) {
            const std::string text = csv ? csv_text(6000000, 21) : log_text(6000000, 22);
            const std::string plain = dir.write(name + (csv ? ".csv" : ".log"), text);
            const std::string packed = plain + ".z";
            ASSERT_TRUE(compress_with(c, plain, packed));
            const tavrik_input plain_in = tavrik_path_input(plain.c_str(), TAVRIK_SOURCE_PREAD, 0);
            const tavrik_input in = tavrik_path_input(packed.c_str(), TAVRIK_SOURCE_PREAD, 0);
            tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 4);
            ASSERT_NE(index, nullptr) << tavrik_last_error();
            const uint8_t nl = '\n';
            tavrik_record_rule rule =
                csv ? tavrik_csv_rule('"', ',') : tavrik_delimiter_rule(&nl, 1);
            // The same rule, threads included, serves the plain file and the index, so the two
            // sides differ only in where the data comes from.
            rule.threads = 4;
            for (size_t n : {2, 9}) {
                std::vector<::ByteRange> a(n), b(n);
                size_t na = 0, nb = 0;
                ASSERT_EQ(tavrik_plan(&plain_in, n, &rule, a.data(), n, &na), 0);
                ASSERT_EQ(tavrik_index_plan(index, &in, n, &rule, b.data(), n, &nb), 0)
                    << tavrik_last_error();
                // Stops here if the counts differ, since the loop compares entries up to na and
                // some of them would be unfilled on the other side.
                ASSERT_EQ(na, nb) << name;
                for (size_t i = 0; i < na; ++i) {
                    EXPECT_EQ(a[i].start, b[i].start) << name << " " << i;
                    EXPECT_EQ(a[i].end, b[i].end) << name << " " << i;
                }
            }
            uint64_t expected = 0, counted = 0;
            ASSERT_EQ(tavrik_count_records(&plain_in, &rule, &expected), 0);
            ASSERT_EQ(tavrik_index_count_records(index, &in, &rule, &counted), 0)
                << tavrik_last_error();
            EXPECT_EQ(counted, expected) << name << " csv=" << csv;
            tavrik_index_free(index);
        }
    }
}

// Takes a checkpoint in the middle of the data, reads from it without the index, then tries an
// earlier range, another file and a damaged copy, which must each be refused.
TEST(CompressedGzip, ACheckpointServesOnlyItsInputAndOffsetsAfterIt) {
    if (!gzip_built()) GTEST_SKIP();
    Fixture f;
    tavrik_input in = tavrik_path_input(f.packed.c_str(), TAVRIK_SOURCE_PREAD, 0);
    tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 1);
    ASSERT_NE(index, nullptr);
    std::vector<uint8_t> cp(1 << 17);
    size_t size = 0;
    ASSERT_EQ(tavrik_index_checkpoint(index, 1000000, cp.data(), cp.size(), &size), 0);
    EXPECT_EQ(tavrik_index_checkpoint(index, f.text.size() + 1, cp.data(), cp.size(), &size), -1);
    // Taken again so that cp and size hold a good checkpoint whatever the refused call above left
    // in them.
    ASSERT_EQ(tavrik_index_checkpoint(index, 1000000, cp.data(), cp.size(), &size), 0);
    // From the checkpoint, any range from its offset on.
    tavrik_range_reader* r = tavrik_range_reader_new(&in, cp.data(), size, 1000000, 1000100);
    ASSERT_NE(r, nullptr) << tavrik_last_error();
    std::vector<uint8_t> buf(1000);
    size_t got = 0;
    // The buffer has room for 1000 bytes but the range ends after 100, so the read must stop at
    // the range's exclusive end.
    ASSERT_EQ(tavrik_range_reader_read(r, buf.data(), buf.size(), &got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got), f.text.substr(1000000, 100));
    tavrik_range_reader_free(r);
    // Not before it, not on other data, not when damaged.
    EXPECT_EQ(tavrik_range_reader_new(&in, cp.data(), size, 10, 20), nullptr);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_STALE_INDEX);
    tavrik_input plain = tavrik_path_input(f.plain.c_str(), TAVRIK_SOURCE_PREAD, 0);
    EXPECT_EQ(tavrik_range_reader_new(&plain, cp.data(), size, 1000000, 1000100), nullptr);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_STALE_INDEX);
    // Changes the last byte of the checkpoint, found through size because cp itself is longer.
    // This comes last since it spoils the bytes for further use.
    cp[size - 1] ^= 1;
    EXPECT_EQ(tavrik_range_reader_new(&in, cp.data(), size, 1000000, 1000100), nullptr);
    EXPECT_STREQ(tavrik_last_error(), "checkpoint is corrupt (checksum)");
    tavrik_index_free(index);
}

TEST(CompressedGzip, TheStreamDecoderPassesDataOfNoKnownFormatUnchanged) {
    // The single byte 0x1f is also how a gzip header begins, so the decoder cannot rule gzip out
    // until the input ends, and must then hand that byte on unchanged.
    for (const std::string& data : {std::string(""), std::string("ab"), std::string("\x1f"),
                                    std::string("plain text, long enough to decide\n")}) {
        for (const uint32_t format : {TAVRIK_FORMAT_AUTO, TAVRIK_FORMAT_NONE}) {
            tavrik_decoder* d = tavrik_decoder_new(format);
            ASSERT_NE(d, nullptr);
            std::string out;
            std::vector<uint8_t> buf(64);
            size_t at = 0;
            for (;;) {
                // Goes down to 0 once the input is used up: "ab" gives 2 and then 0, and empty
                // data starts at 0.
                const size_t len = std::min<size_t>(3, data.size() - at);
                size_t used = 0, written = 0;
                ASSERT_EQ(tavrik_decoder_feed(d, reinterpret_cast<const uint8_t*>(data.data()) + at,
                                              len, &used, buf.data(), buf.size(), &written),
                          0);
                at += used;
                out.append(reinterpret_cast<char*>(buf.data()), written);
                // Finish has no output buffer, so bytes held back while the format was undecided
                // must come out here. Empty pieces are fed until nothing more is written.
                if (len == 0 && written == 0) break;
            }
            EXPECT_EQ(tavrik_decoder_finish(d), 0);
            EXPECT_EQ(out, data);
            EXPECT_EQ(tavrik_decoder_format(d), TAVRIK_FORMAT_NONE);
            tavrik_decoder_free(d);
        }
    }
    // A format number the library does not know is a wrong argument, unlike a known format that
    // the build leaves out, which has an error kind of its own.
    EXPECT_EQ(tavrik_decoder_new(77), nullptr);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_ARGUMENT);
}

} // namespace
} // namespace tavrik::test
