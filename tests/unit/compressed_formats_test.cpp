// Every compressed format, made by its usual tools: plans, counts and reads of the decompressed
// data equal those of the decompressed file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/compressed_fixtures.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

// Runs each compressor case through the library's C interface and compares the outcome with the
// text that was packed. A test generates text, writes it to a TempDir, lets compress_with pack it,
// then detects, indexes, plans, counts and reads the packed file. Expected values come from the
// text itself or from the same calls on the plain file. A case is skipped when its bit in the
// build's format mask is clear or its tool cannot be run; one test wants that bit clear instead.
// The zstd test at the end builds its own frames and seek table.
bool format_built(uint32_t format) {
    return (tavrik_compressed_formats() >> format) & 1u;
}

// Reads until a call succeeds with zero bytes, which marks the end. An error is recorded with
// ADD_FAILURE, because ASSERT macros need a function returning void; the bytes read so far are
// still returned.
std::string drain(tavrik_range_reader* reader) {
    std::string out;
    std::vector<uint8_t> buf(70000);
    for (;;) {
        size_t got = 0;
        if (tavrik_range_reader_read(reader, buf.data(), buf.size(), &got) != 0) {
            ADD_FAILURE() << tavrik_last_error();
            return out;
        }
        if (got == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), got);
    }
}

class CompressedFormats : public ::testing::TestWithParam<CompressorCase> {};

TEST_P(CompressedFormats, PlansCountsAndReadsEqualThoseOfTheDecompressedFile) {
    const CompressorCase& c = GetParam();
    if (!format_built(c.format)) GTEST_SKIP() << "this build does not read " << c.name;
    TempDir dir;
    for (const bool csv : {false, true}) {
        const std::string text = csv ? csv_text(900000, 7) : log_text(1200000, 3);
        const std::string plain = dir.write(csv ? "data.csv" : "data.log", text);
        // The suffix is the same for each tool, so the file name gives no hint of the format and
        // detection has to go by content.
        const std::string packed = plain + ".z";
        if (!compress_with(c, plain, packed)) GTEST_SKIP() << "no tool for " << c.name;
        const tavrik_input plain_in = tavrik_path_input(plain.c_str(), TAVRIK_SOURCE_PREAD, 0);
        const tavrik_input in = tavrik_path_input(packed.c_str(), TAVRIK_SOURCE_PREAD, 0);

        // Starts at 99 so that a call which succeeds without writing its result fails the
        // comparison below.
        uint32_t detected = 99;
        ASSERT_EQ(tavrik_detect_format(&in, &detected), 0);
        EXPECT_EQ(detected, c.format);

        tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 2);
        ASSERT_NE(index, nullptr) << tavrik_last_error();
        tavrik_index_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(tavrik_index_get_info(index, &info), 0);
        EXPECT_EQ(info.decompressed_size, text.size());
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.structure, c.structure) << c.name;
        // A single-structure file may have no start point besides its beginning, so only the other
        // structures must offer more than one.
        if (c.structure != TAVRIK_STRUCTURE_SINGLE) {
            EXPECT_GT(info.start_points, 1u) << c.name;
        }

        const uint8_t nl = '\n';
        // The delimiter is passed by address, so nl is declared in the same scope as the rule and
        // lives as long as it does.
        const tavrik_record_rule rule =
            csv ? tavrik_csv_rule('"', ',') : tavrik_delimiter_rule(&nl, 1);
        for (size_t n : {1, 3, 13}) {
            // The reference plan uses the plain file and no index. Both plans count offsets in
            // decompressed bytes, so they can be compared range by range.
            const auto expected = plan_of(nullptr, plain_in, n, rule);
            const auto planned = plan_of(index, in, n, rule);
            EXPECT_TRUE(same_plan(planned, expected)) << c.name << " n=" << n << " csv=" << csv;
            // Each range read alone, from the index and from a carried checkpoint.
            std::string joined, joined_by_checkpoint;
            // Joining the ranges in plan order and comparing with the text also shows that they
            // leave no gap, do not overlap and reach the end.
            for (const ByteRange& r : planned) {
                tavrik_range_reader* reader = tavrik_index_range_reader(index, &in, r.start, r.end);
                ASSERT_NE(reader, nullptr) << tavrik_last_error();
                joined += drain(reader);
                tavrik_range_reader_free(reader);
                // The buffer has room for 131072 bytes, but the checkpoint fills just cp_size of
                // them, and that is the length to hand to the reader.
                std::vector<uint8_t> cp(1 << 17);
                size_t cp_size = 0;
                ASSERT_EQ(tavrik_index_checkpoint(index, r.start, cp.data(), cp.size(), &cp_size),
                          0);
                // This reader gets the checkpoint bytes and not the index, as a worker would that
                // was sent only its own range.
                reader = tavrik_range_reader_new(&in, cp.data(), cp_size, r.start, r.end);
                ASSERT_NE(reader, nullptr) << tavrik_last_error();
                joined_by_checkpoint += drain(reader);
                tavrik_range_reader_free(reader);
            }
            // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing both
            // long texts.
            EXPECT_TRUE(joined == text) << c.name << " n=" << n;
            EXPECT_TRUE(joined_by_checkpoint == text) << c.name << " n=" << n;
        }
        uint64_t expected_count = 0, count = 0;
        ASSERT_EQ(tavrik_count_records(&plain_in, &rule, &expected_count), 0);
        ASSERT_EQ(tavrik_index_count_records(index, &in, &rule, &count), 0) << tavrik_last_error();
        EXPECT_EQ(count, expected_count);

        // The saved index comes back and plans the same.
        size_t size = 0;
        // Saving takes two calls: with no buffer it returns -2 and stores the size needed, then a
        // buffer of that size receives the bytes.
        ASSERT_EQ(tavrik_index_save(index, nullptr, 0, &size), -2);
        EXPECT_EQ(size, info.saved_size);
        std::vector<uint8_t> saved(size);
        ASSERT_EQ(tavrik_index_save(index, saved.data(), saved.size(), &size), 0);
        tavrik_index* loaded = tavrik_index_load(&in, saved.data(), saved.size());
        ASSERT_NE(loaded, nullptr) << tavrik_last_error();
        // Five ranges were not asked for above, so the loaded index has to work out a fresh plan
        // and agree with the original on it.
        EXPECT_TRUE(same_plan(plan_of(loaded, in, 5, rule), plan_of(index, in, 5, rule)));
        tavrik_index_free(loaded);
        tavrik_index_free(index);

        // The whole stream from its start, without an index.
        tavrik_range_reader* whole = tavrik_range_reader_new(&in, nullptr, 0, 0, UINT64_MAX);
        // With UINT64_MAX as its end the reader stops where the stream does, so the caller need
        // not know the decompressed size.
        ASSERT_NE(whole, nullptr) << tavrik_last_error();
        EXPECT_TRUE(drain(whole) == text) << c.name;
        tavrik_range_reader_free(whole);
    }
}

// Feeds the packed bytes in pieces of several sizes and offers again whatever the decoder did not
// take, so neither the input cuts nor the output buffer size may change the result.
TEST_P(CompressedFormats, StreamDecoderGivesTheDecompressedBytesFromAnyPieces) {
    const CompressorCase& c = GetParam();
    if (!format_built(c.format)) GTEST_SKIP() << "this build does not read " << c.name;
    TempDir dir;
    const std::string text = log_text(400000, 11);
    const std::string plain = dir.write("d.log", text);
    const std::string packed = plain + ".z";
    if (!compress_with(c, plain, packed)) GTEST_SKIP() << "no tool for " << c.name;
    std::string bytes;
    {
        std::FILE* f = std::fopen(packed.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.append(buf, n);
        std::fclose(f);
    }
    for (const size_t piece : {1, 7, 4096, 1 << 20}) {
        tavrik_decoder* d = tavrik_decoder_new(TAVRIK_FORMAT_AUTO);
        ASSERT_NE(d, nullptr) << tavrik_last_error();
        std::string out;
        // Pieces of 1 and 7 bytes go with a 100-byte output buffer, the larger ones with 50000
        // bytes. Both are small against the text, so the decoder must stop when the output is full
        // and go on in the next call.
        std::vector<uint8_t> buf(piece < 64 ? 100 : 50000);
        size_t at = 0;
        for (;;) {
            // The last piece is shorter and an empty one follows it: 10 bytes in pieces of 7 give
            // lengths 7, 3 and 0 if each is taken whole.
            const size_t len = std::min(piece, bytes.size() - at);
            size_t used = 0, written = 0;
            ASSERT_EQ(tavrik_decoder_feed(d, reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                          len, &used, buf.data(), buf.size(), &written),
                      0)
                << tavrik_last_error();
            at += used;
            out.append(reinterpret_cast<const char*>(buf.data()), written);
            // Both conditions are needed. Output can still be waiting once the input is used up,
            // and a call may take input without writing anything yet.
            if (len == 0 && written == 0) break;
        }
        EXPECT_EQ(tavrik_decoder_format(d), c.format);
        // Finish comes after the last output because it judges whether the stream was complete;
        // feeding alone does not report a missing end.
        EXPECT_EQ(tavrik_decoder_finish(d), 0) << tavrik_last_error();
        EXPECT_TRUE(out == text) << c.name << " piece " << piece;
        tavrik_decoder_free(d);
    }
}

// Makes two bad copies of a good file, one cut and one altered, and checks that indexing, counting
// and plain reading each report the matching error kind instead of ending early with success.
TEST_P(CompressedFormats, ShortAndDamagedDataFailWithTheirKindNeverAsAShortResult) {
    const CompressorCase& c = GetParam();
    if (!format_built(c.format)) GTEST_SKIP() << "this build does not read " << c.name;
    TempDir dir;
    const std::string text = log_text(600000, 13);
    const std::string plain = dir.write("d.log", text);
    const std::string packed = plain + ".z";
    if (!compress_with(c, plain, packed)) GTEST_SKIP() << "no tool for " << c.name;
    std::string bytes;
    {
        std::FILE* f = std::fopen(packed.c_str(), "rb");
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.append(buf, n);
        std::fclose(f);
    }
    struct Damage {
        const char* name;
        std::string bytes;
        int32_t kind;
    };
    std::string flipped = bytes;
    // Changes 16 bytes from the middle on, so 1000 bytes would be altered at 500 to 515. XOR with
    // a nonzero value is sure to change each one. The file needs at least 31 bytes for the indexes
    // to stay inside it.
    for (size_t i = 0; i < 16; ++i)
        flipped[bytes.size() / 2 + i] ^= 0x21;
    // The cut multiplies before it divides, so 1000 bytes leave 600; dividing 3 by 5 first would
    // give 0.
    const std::vector<Damage> damages = {
        {"cut", bytes.substr(0, bytes.size() * 3 / 5), TAVRIK_ERROR_TRUNCATED_DATA},
        {"flipped", flipped, TAVRIK_ERROR_CORRUPT_DATA},
    };
    for (const Damage& d : damages) {
        const std::string path = dir.write(std::string("bad-") + d.name, d.bytes);
        const tavrik_input in = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
        // Either the index pass finds it, or reading everything does; never a silent end.
        tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 2);
        // Taken at once because the calls below replace the last error. It counts only if the
        // build failed.
        int32_t kind = tavrik_last_error_kind();
        if (index != nullptr) {
            const uint8_t nl = '\n';
            const tavrik_record_rule rule = tavrik_delimiter_rule(&nl, 1);
            uint64_t count = 0;
            EXPECT_EQ(tavrik_index_count_records(index, &in, &rule, &count), -1)
                << c.name << " " << d.name;
            // The index was built, so the kind saved above says nothing about this file; the
            // count, which has to decode the data, supplies the one to check.
            kind = tavrik_last_error_kind();
            tavrik_index_free(index);
        }
        EXPECT_EQ(kind, d.kind) << c.name << " " << d.name << ": " << tavrik_last_error();
        // A std::string must not be made from a null pointer, so a missing message becomes an
        // empty one and fails the search normally.
        EXPECT_NE(
            std::string(tavrik_last_error() ? tavrik_last_error() : "").find("compressed offset"),
            std::string::npos)
            << tavrik_last_error();
        // The offset is in compressed bytes and may equal the file size, as when the data just
        // stops. An unset offset of UINT64_MAX would fail here.
        EXPECT_LE(tavrik_last_error_offset(), d.bytes.size());

        tavrik_range_reader* whole = tavrik_range_reader_new(&in, nullptr, 0, 0, UINT64_MAX);
        if (whole == nullptr) continue; // refused at its first bytes
        std::vector<uint8_t> buf(65536);
        int32_t rc = 0;
        // got starts at 1 just to enter the loop. It ends on an error or at a clean end of data,
        // and in the second case rc stays 0 and the check below fails.
        for (size_t got = 1; rc == 0 && got > 0;)
            rc = tavrik_range_reader_read(whole, buf.data(), buf.size(), &got);
        EXPECT_EQ(rc, -1) << c.name << " " << d.name;
        EXPECT_EQ(tavrik_last_error_kind(), d.kind)
            << c.name << " " << d.name << ": " << tavrik_last_error();
        tavrik_range_reader_free(whole);
    }
}

// A packed empty file still holds format bytes, so it can be detected and indexed although it
// decompresses to nothing.
TEST_P(CompressedFormats, EmptyDataIsPlannedCountedAndReadAsNothing) {
    const CompressorCase& c = GetParam();
    if (!format_built(c.format)) GTEST_SKIP() << "this build does not read " << c.name;
    TempDir dir;
    const std::string plain = dir.write("empty", "");
    const std::string packed = plain + ".z";
    if (!compress_with(c, plain, packed)) GTEST_SKIP() << "no tool for " << c.name;
    const tavrik_input in = tavrik_path_input(packed.c_str(), TAVRIK_SOURCE_PREAD, 0);
    tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 0, 2);
    ASSERT_NE(index, nullptr) << c.name << ": " << tavrik_last_error();
    tavrik_index_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(tavrik_index_get_info(index, &info), 0);
    EXPECT_EQ(info.decompressed_size, 0u);
    const uint8_t nl = '\n';
    const tavrik_record_rule rule = tavrik_delimiter_rule(&nl, 1);
    ::ByteRange r[2];
    // Starting n and count at 9 proves that the calls wrote the zeros expected below.
    size_t n = 9;
    ASSERT_EQ(tavrik_index_plan(index, &in, 2, &rule, r, 2, &n), 0) << tavrik_last_error();
    EXPECT_EQ(n, 0u);
    uint64_t count = 9;
    ASSERT_EQ(tavrik_index_count_records(index, &in, &rule, &count), 0) << tavrik_last_error();
    EXPECT_EQ(count, 0u);
    // An empty range is valid: it yields a reader that reports the end on its first read, not a
    // null pointer.
    tavrik_range_reader* reader = tavrik_index_range_reader(index, &in, 0, 0);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(drain(reader), "");
    tavrik_range_reader_free(reader);
    reader = tavrik_range_reader_new(&in, nullptr, 0, 0, UINT64_MAX);
    ASSERT_NE(reader, nullptr) << tavrik_last_error();
    EXPECT_EQ(drain(reader), "");
    tavrik_range_reader_free(reader);
    tavrik_index_free(index);
}

// The reverse of the other tests: it runs just where the format is missing from the build.
// Detection must still name the format, while building an index, opening a reader and making a
// decoder must each refuse it.
TEST_P(CompressedFormats, ABuildWithoutTheFormatRefusesItByName) {
    const CompressorCase& c = GetParam();
    if (format_built(c.format)) GTEST_SKIP() << "this build reads " << c.name;
    TempDir dir;
    const std::string plain = dir.write("d.log", log_text(1000, 1));
    const std::string packed = plain + ".z";
    if (!compress_with(c, plain, packed)) GTEST_SKIP() << "no tool for " << c.name;
    const tavrik_input in = tavrik_path_input(packed.c_str(), TAVRIK_SOURCE_PREAD, 0);
    uint32_t detected = 0;
    ASSERT_EQ(tavrik_detect_format(&in, &detected), 0);
    EXPECT_EQ(detected, c.format);
    EXPECT_EQ(tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 0, 1), nullptr);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_UNSUPPORTED_FORMAT);
    EXPECT_EQ(tavrik_range_reader_new(&in, nullptr, 0, 0, UINT64_MAX), nullptr);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_UNSUPPORTED_FORMAT);
    EXPECT_EQ(tavrik_decoder_new(c.format), nullptr);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_UNSUPPORTED_FORMAT);
    ASSERT_NE(tavrik_last_error(), nullptr);
    const std::string name = c.format == TAVRIK_FORMAT_GZIP   ? "gzip"
                             : c.format == TAVRIK_FORMAT_ZSTD ? "zstd"
                             : c.format == TAVRIK_FORMAT_XZ   ? "xz"
                                                              : "bzip2";
    // rfind with position 0 can match only at the start, so this tests for a prefix. The message
    // is the one left by tavrik_decoder_new, the last call to fail.
    EXPECT_EQ(std::string(tavrik_last_error()).rfind(name + " input needs a build with", 0), 0u)
        << tavrik_last_error();
}

// Frames that do not say their content size take it from a seek table at the end (the zstd
// seekable format): a table that lies about a size is believed, and reading then fails.
TEST(CompressedZstd, ContentSizesComeFromASeekTable) {
    if (!format_built(TAVRIK_FORMAT_ZSTD)) GTEST_SKIP();
    TempDir dir;
    const std::string a = log_text(200000, 31), b = log_text(150000, 32);
    const std::string pa = dir.write("a", a), pb = dir.write("b", b);
    const std::string frames = dir.path() + "/f.zst";
    // Piped input: frames without a content size.
    ASSERT_EQ(std::system(("cat '" + pa + "' | zstd -q -c > '" + frames + "' && cat '" + pb +
                           "' | zstd -q -c >> '" + frames + "'")
                              .c_str()),
              0);
    std::string bytes;
    {
        std::FILE* f = std::fopen(frames.c_str(), "rb");
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.append(buf, n);
        std::fclose(f);
    }
    // The two frames' compressed sizes: the second starts at the next frame magic.
    const size_t second = bytes.find("\x28\xb5\x2f\xfd", 4);
    // The search began at 4 to step over the first frame's own magic. As that frame starts at 0,
    // second is both its compressed size and the offset of the next frame.
    ASSERT_NE(second, std::string::npos);
    // Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
    auto le32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    // Appends a seek table with a compressed and a decompressed size for each frame. Only the
    // first decompressed size comes from the caller, so a wrong value there is the table's single
    // untruth.
    auto with_table = [&](uint32_t size_a) {
        std::string t = le32(static_cast<uint32_t>(second)) + le32(size_a) +
                        le32(static_cast<uint32_t>(bytes.size() - second)) +
                        le32(static_cast<uint32_t>(b.size()));
        // The footer holds the frame count, a zero descriptor meaning entries without checksums,
        // and the closing magic. Two 8-byte entries and these 9 bytes make 25.
        t += le32(2) + std::string(1, '\0') + le32(0x8f92eab1u);
        // The table travels in a skippable frame, whose length field covers the 25 table bytes and
        // not its own 8-byte header, so 33 bytes are added.
        return bytes + le32(0x184d2a5eu) + le32(static_cast<uint32_t>(t.size())) + t;
    };
    const uint8_t nl = '\n';
    const tavrik_record_rule rule = tavrik_delimiter_rule(&nl, 1);
    for (const bool honest : {true, false}) {
        const std::string path =
            dir.write(honest ? "good.zst" : "lying.zst",
                      with_table(static_cast<uint32_t>(honest ? a.size() : a.size() - 10)));
        const tavrik_input in = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
        tavrik_index* index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 65536, 1);
        ASSERT_NE(index, nullptr) << tavrik_last_error();
        tavrik_index_info info{};
        info.struct_size = sizeof info;
        ASSERT_EQ(tavrik_index_get_info(index, &info), 0);
        EXPECT_EQ(info.start_points, 2u);
        uint64_t count = 0;
        if (honest) {
            EXPECT_EQ(info.decompressed_size, a.size() + b.size());
            ASSERT_EQ(tavrik_index_count_records(index, &in, &rule, &count), 0)
                << tavrik_last_error();
            EXPECT_EQ(count, static_cast<uint64_t>(std::count(a.begin(), a.end(), '\n') +
                                                   std::count(b.begin(), b.end(), '\n')));
        } else {
            // The total is 10 short because it is summed from the table. The build does not
            // notice; the error appears when the count decodes the first frame and finds more than
            // was promised.
            EXPECT_EQ(info.decompressed_size, a.size() + b.size() - 10);
            EXPECT_EQ(tavrik_index_count_records(index, &in, &rule, &count), -1);
            EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_CORRUPT_DATA) << tavrik_last_error();
        }
        tavrik_index_free(index);
    }
}

// Creates one instance of each parameterized test per compressor case. GoogleTest accepts only
// unique names of letters, digits and underscores here, which a new case's name must respect.
INSTANTIATE_TEST_SUITE_P(Tools, CompressedFormats, ::testing::ValuesIn(compressor_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrik::test
