// gzip member headers by hand: every optional field of RFC 1952 (FEXTRA with several subfields,
// FNAME, FCOMMENT, FHCRC), BGZF's BC subfield, and headers cut anywhere or damaged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "compressed/crc32.h"
#include "compressed/gzip_header.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

// Builds gzip member headers byte by byte and checks how parse_gzip_header reads them. Header
// holds the optional fields and bytes() lays them out in file order, with subfield() making the
// pieces of its extra data. The first test parses well-formed headers whole and at each shorter
// length, and the second damages one thing at a time and expects a message and an offset. The last
// one puts a handmade header in front of real gzip output and reads the result through the C
// interface.
struct Header {
    std::vector<uint8_t> extra; // the FEXTRA field's data (subfields)
    std::string name, comment;
    bool fextra = false, fname = false, fcomment = false, fhcrc = false;

    // Starts from the ten fixed bytes and appends the optional fields in the order the format
    // sets: extra data, name, comment, checksum. With good_crc false the layout and length stay
    // the same and only the stored checksum is wrong.
    std::vector<uint8_t> bytes(bool good_crc = true) const {
        std::vector<uint8_t> h = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        // The flag byte has to agree with the fields appended below, since a reader learns from it
        // alone which fields follow. With all four set it is 2 + 4 + 8 + 16 = 30.
        h[3] = static_cast<uint8_t>((fhcrc ? 2 : 0) | (fextra ? 4 : 0) | (fname ? 8 : 0) |
                                    (fcomment ? 16 : 0));
        // The extra data is preceded by its length in two bytes, low byte first, so it can be at
        // most 65535 bytes long.
        if (fextra) {
            h.push_back(static_cast<uint8_t>(extra.size()));
            h.push_back(static_cast<uint8_t>(extra.size() >> 8));
            h.insert(h.end(), extra.begin(), extra.end());
        }
        if (fname) h.insert(h.end(), name.begin(), name.end() + 1);
        if (fcomment) h.insert(h.end(), comment.begin(), comment.end() + 1);
        // The header checksum is the low 16 bits of the CRC-32 of all header bytes before it, so
        // it is computed last, before its own two bytes are appended. Flipping bit 0 damages the
        // first stored byte.
        if (fhcrc) {
            const uint32_t crc = crc32_of(h) ^ (good_crc ? 0u : 1u);
            h.push_back(static_cast<uint8_t>(crc));
            h.push_back(static_cast<uint8_t>(crc >> 8));
        }
        return h;
    }
};

// Lays out one subfield as two id characters, the data length in two bytes with the low one first,
// then the data. For 'A', 'p' and {1, 2, 3} that is 41 70 03 00 01 02 03 in hexadecimal, seven
// bytes.
std::vector<uint8_t> subfield(char a, char b, std::vector<uint8_t> data) {
    // Built by push_back: g++ 12 at -O3 warns falsely (array-bounds) on inserting into a
    // vector made from a four-byte initializer list.
    std::vector<uint8_t> f;
    f.reserve(4 + data.size());
    for (const size_t byte :
         {size_t(uint8_t(a)), size_t(uint8_t(b)), data.size(), data.size() >> 8})
        f.push_back(static_cast<uint8_t>(byte));
    for (const uint8_t byte : data)
        f.push_back(byte);
    return f;
}

TEST(GzipHeader, EveryOptionalFieldIsReadAndEveryCutNeedsMore) {
    Header all;
    all.fextra = all.fname = all.fcomment = all.fhcrc = true;
    all.extra = subfield('A', 'p', {1, 2, 3});
    const auto bc = subfield('B', 'C', {0xff, 0x01}); // BSIZE 511: a 512-byte block
    // BC comes second, so the parser must step over the seven bytes of the first subfield by its
    // length to find the block size.
    all.extra.insert(all.extra.end(), bc.begin(), bc.end());
    all.name = "data.log";
    all.comment = "made by hand";
    struct Case {
        const char* name;
        Header h;
        std::optional<uint32_t> bgzf;
    };
    Header plain;
    Header named;
    named.fname = true;
    named.name = "x";
    Header not_bgzf;
    not_bgzf.fextra = true;
    // Differs from BC in the second id character only, so a parser that matched just the first
    // would report a block of 512 bytes here.
    not_bgzf.extra = subfield('B', 'D', {0xff, 0x01});
    const std::vector<Case> cases = {
        {"plain", plain, std::nullopt},
        {"named", named, std::nullopt},
        {"every field", all, 512},
        {"another subfield", not_bgzf, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> h = c.h.bytes();
        std::vector<uint8_t> data = h;
        // The expected size is that of the header alone, so these bytes show that the parser stops
        // where the header ends.
        data.insert(data.end(), 600, 0); // what follows the header
        const GzipHeaderParse p = parse_gzip_header(data);
        ASSERT_EQ(p.status, GzipHeaderParse::Status::Header) << c.name << ": " << p.problem;
        EXPECT_EQ(p.header.size, h.size()) << c.name;
        EXPECT_EQ(p.header.bgzf_block_size, c.bgzf) << c.name;
        // Runs from an empty input up to one byte short of the full header. A cut is never
        // reported as damage, even inside the length, a string or the checksum.
        for (size_t cut = 0; cut < h.size(); ++cut)
            EXPECT_EQ(parse_gzip_header(Bytes(h.data(), cut)).status,
                      GzipHeaderParse::Status::NeedMore)
                << c.name << " cut at " << cut;
    }
}

TEST(GzipHeader, DamagedHeadersNameTheFaultyByte) {
    Header h;
    h.fhcrc = true;
    h.fname = true;
    // The header is 10 fixed bytes, the name with its ending zero (2) and the checksum (2), 14 in
    // all, so the checksum starts at offset 12.
    h.name = "n";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* problem;
        uint64_t at;
    };
    // Both copies keep the checksum of the undamaged header, which no longer matches after the
    // edits. The expected messages therefore also require that the method and the flags are judged
    // before the checksum.
    std::vector<uint8_t> method = h.bytes(), flags = h.bytes();
    method[2] = 7;
    flags[3] |= 0x20;
    std::vector<uint8_t> short_bgzf;
    {
        Header b;
        b.fextra = true;
        b.extra = subfield('B', 'C', {3, 0}); // a block of 4 bytes cannot hold its own header
        short_bgzf = b.bytes();
    }
    // Offsets count from the start of the member. Two bytes are enough to refuse a wrong magic
    // instead of asking for more. The BGZF fault is placed at 10, where the extra field begins
    // with its length, not at the subfield's data.
    const std::vector<Case> cases = {
        {"magic", {0x1f, 0x8c}, "not a gzip member (wrong magic)", 1},
        {"method", method, "unknown compression method", 2},
        {"reserved flag", flags, "reserved header flags are set", 3},
        {"header CRC", h.bytes(false), "header checksum mismatch", h.bytes().size() - 2},
        {"BGZF size", short_bgzf, "BGZF block size smaller than its header", 10},
    };
    for (const Case& c : cases) {
        const GzipHeaderParse p = parse_gzip_header(c.bytes);
        ASSERT_EQ(p.status, GzipHeaderParse::Status::Invalid) << c.name;
        EXPECT_EQ(p.problem, c.problem) << c.name;
        EXPECT_EQ(p.problem_at, c.at) << c.name;
    }
}

// A member with every optional field, read through the C interface: the header is skipped
// exactly, whatever it holds.
TEST(GzipHeader, AMemberWithEveryFieldDecompresses) {
    if (!((tavrik_compressed_formats() >> TAVRIK_FORMAT_GZIP) & 1u)) GTEST_SKIP();
    TempDir dir;
    const std::string text = "one\ntwo\nthree\n";
    const std::string plain = dir.write("t", text);
    ASSERT_EQ(std::system(("gzip -n -c '" + plain + "' > '" + plain + ".gz'").c_str()), 0);
    std::string gz;
    {
        std::FILE* f = std::fopen((plain + ".gz").c_str(), "rb");
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            gz.append(buf, n);
        std::fclose(f);
    }
    Header all;
    all.fextra = all.fname = all.fcomment = all.fhcrc = true;
    // The subfield takes 304 bytes, so its own length (300) and that of the whole field (304) both
    // need their high byte.
    all.extra = subfield('Z', 'z', std::vector<uint8_t>(300, 7));
    all.name = "t";
    all.comment = "c";
    const std::vector<uint8_t> h = all.bytes();
    // Swapping the header leaves the member valid, because the CRC and size in a gzip trailer
    // cover the decompressed data only.
    const std::string member = std::string(h.begin(), h.end()) + gz.substr(10); // gzip -n: 10 bytes
    // Two members in a row make the reader parse such a header again right after a trailer, so the
    // text must come out twice.
    const std::string path = dir.write("all.gz", member + member);
    const tavrik_input in = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
    tavrik_range_reader* r = tavrik_range_reader_new(&in, nullptr, 0, 0, UINT64_MAX);
    ASSERT_NE(r, nullptr) << tavrik_last_error();
    char buf[100];
    std::string out;
    // A read that succeeds with zero bytes marks the end, so got starts at 1 to enter the loop.
    for (size_t got = 1; got > 0;) {
        ASSERT_EQ(tavrik_range_reader_read(r, reinterpret_cast<uint8_t*>(buf), sizeof buf, &got), 0)
            << tavrik_last_error();
        out.append(buf, got);
    }
    tavrik_range_reader_free(r);
    EXPECT_EQ(out, text + text);
}

} // namespace
} // namespace tavrik::test
