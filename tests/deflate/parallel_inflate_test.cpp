/*
 * Runs the parallel checkpoint builder on zlib's streams and checks what comes out: the bytes
 * given to the sink, the totals and checksum, and the checkpoints, each resumed alone by a plain
 * Inflater. Inputs, offsets and chunk sizes are chosen so that chunks must be joined in order and
 * offsets must respect a non-zero start. Damaged streams and a sink that refuses data must end in
 * an error of the right kind. The CRC combination is tested apart, against zlib's crc32.
 */
#include "compressed/deflate/parallel_inflate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compressed/deflate/crc32_combine.h"
#include "compressed/deflate/inflater.h"
#include "deflate/deflate_streams.h"

namespace tavrik::deflate {
namespace {

using testing::log_lines;
using testing::random_bytes;
using testing::zlib_deflate;

// Gathers the output and checks that each piece begins just where the last one ended, so a gap, an
// overlap or a swap of pieces fails at once. Set base before the first write if the output offsets
// do not start at 0.
class Collect : public InflateSink {
  public:
    bool write(uint64_t offset, std::span<const uint8_t> bytes) override {
        EXPECT_EQ(offset, base + out.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    }
    uint64_t base = 0;
    std::vector<uint8_t> out;
};

// Every checkpoint decodes, alone, to the data that follows it.
void expect_checkpoints_resume(const std::vector<uint8_t>& file,
                               const std::vector<DeflateCheckpoint>& points,
                               const std::vector<uint8_t>& data, uint64_t base) {
    // A failed ASSERT leaves only this function; the calling test goes on with its next case.
    for (const auto& p : points) {
        // Offsets in checkpoints include the base: with base 1000, offset 263144 is byte 262144 of
        // data. One below the base would wrap to a huge value and fail the next check.
        const size_t at = p.decompressed_offset - base;
        ASSERT_LE(at, data.size());
        const size_t w = std::min<size_t>(at, kWindowSize);
        // The window must be exactly as long as the data before the point allows, up to
        // kWindowSize, and not padded near the start.
        ASSERT_EQ(p.window.size(), w);
        ASSERT_TRUE(std::equal(p.window.begin(), p.window.end(), data.begin() + (at - w)));
        Inflater<uint8_t> in(file);
        in.start(p.compressed_bit_offset, p.window);
        const BlockStatus s = in.decode_block();
        // A single block is decoded per checkpoint, and it must be complete; Truncated counts as a
        // failure here.
        ASSERT_TRUE(s == BlockStatus::Done || s == BlockStatus::FinalDone) << in.error_message();
        ASSERT_LE(at + in.output_size(), data.size());
        ASSERT_TRUE(std::equal(in.output(), in.output() + in.output_size(),
                               data.begin() + static_cast<ptrdiff_t>(at)));
    }
}

struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int level;
    int strategy;
    size_t flush_every;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"log level 6", log_lines(6 << 20, 1), 6, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"log level 1", log_lines(3 << 20, 2), 1, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"log level 9", log_lines(3 << 20, 3), 9, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"log flushed like pigz", log_lines(3 << 20, 4), 6, Z_DEFAULT_STRATEGY, 64 << 10});
    c.push_back(
        {"random bytes (stored blocks)", random_bytes(2 << 20, 5), 6, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"log stored", log_lines(1 << 20, 6), 0, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"fixed codes", log_lines(1 << 20, 7), 6, Z_FIXED, 0});
    // Deflate shrinks a run by up to about 1032 to 1, so these 24 MiB take some 24 KiB. That is
    // less than one 64 KiB chunk of input, while the output is six times the test's
    // max_chunk_output.
    c.push_back({"one symbol", std::vector<uint8_t>(24 << 20, 'x'), 6, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"tiny", {'a', 'b', '\n'}, 6, Z_DEFAULT_STRATEGY, 0});
    return c;
}

TEST(ParallelInflate, GivesEveryByteInOrderAndCheckpointsThatResume) {
    for (const auto& c : cases()) {
        // A few bytes of header before the deflate data, as in a gzip member.
        std::vector<uint8_t> file = {1, 2, 3};
        const auto stream = zlib_deflate(c.data, c.level, c.strategy, c.flush_every);
        file.insert(file.end(), stream.begin(), stream.end());
        file.insert(file.end(), 8, 0xaa); // a trailer
        for (unsigned threads : {1u, 2u, 5u}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            ParallelInflateOptions o;
            o.threads = threads;
            o.spacing = 256 << 10;
            o.chunk_bytes = 64 << 10;
            o.max_chunk_output = 4 << 20;
            o.crc32_update = [](uint32_t crc, const uint8_t* p, size_t n) {
                return static_cast<uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
            };
            Collect sink;
            sink.base = 1000;
            // The deflate data starts at bit 24, after the 3 header bytes, and its first output
            // byte is numbered 1000, which has to agree with sink.base.
            auto r = build_deflate_checkpoints_parallel(file, 24, 1000, o, &sink);
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(r->decompressed_size, c.data.size());
            EXPECT_EQ(r->crc32, ::crc32(0, c.data.data(), static_cast<uInt>(c.data.size())));
            // Text compressed by zlib has block starts the finder recognises: nearly every
            // chunk joins the one before it instead of being decoded again.
            if (threads > 1 && std::string(c.name).starts_with("log level")) {
                // The strict comparison also demands at least one joined chunk when none was
                // redone.
                EXPECT_GT(r->stats.chunks_joined, 4 * r->stats.chunks_redone);
            }
            // The end bit, rounded up to a byte, must fall right after the stream, before the 8
            // trailer bytes. For a 100-byte stream whose last block ends at its bit 797, end_bit
            // is 821 and (821 + 7) / 8 is 103, which is 3 + 100.
            EXPECT_EQ((r->end_bit + 7) / 8, 3 + stream.size());
            ASSERT_TRUE(sink.out == c.data);
            // Only the 6 MiB log and the 24 MiB run are large enough for this; for the smaller
            // inputs an empty list is accepted.
            if (c.data.size() > (4u << 20)) {
                EXPECT_FALSE(r->checkpoints.empty());
            }
            // Starting from the base means the first checkpoint must also lie a full spacing into
            // the data, at 1000 + 262144 = 263144 or later.
            uint64_t last = 1000;
            for (const auto& p : r->checkpoints) {
                EXPECT_GE(p.decompressed_offset, last + o.spacing);
                last = p.decompressed_offset;
            }
            expect_checkpoints_resume(file, r->checkpoints, c.data, 1000);
        }
    }
}

TEST(ParallelInflate, ReportsCorruptAndTruncatedData) {
    const auto data = log_lines(2 << 20, 8);
    const auto stream = zlib_deflate(data, 6);
    ParallelInflateOptions o;
    o.threads = 4;
    o.chunk_bytes = 32 << 10;
    // The second cut drops only the last byte, so the error must be noticed at the very end of the
    // data.
    for (size_t cut : {stream.size() / 3, stream.size() - 1}) {
        std::vector<uint8_t> part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
        auto r = build_deflate_checkpoints_parallel(part, 0, 0, o);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, InflateError::Kind::Truncated);
    }
    // Bytes flipped in the middle: whatever zlib says, this decoder never succeeds with other
    // bytes than zlib's.
    for (size_t at : {stream.size() / 2, stream.size() / 5}) {
        auto bad = stream;
        for (size_t i = 0; i < 16; ++i)
            bad[at + i] ^= 0x5a;
        std::vector<uint8_t> want;
        // Raw deflate carries no checksum, so flipped bytes may still form a valid stream. zlib's
        // verdict is therefore taken as the expected one, and want counts only if zlib reached the
        // end of the stream.
        const bool zlib_ok = testing::zlib_inflate(bad.data(), bad.size(), want);
        Collect sink;
        auto r = build_deflate_checkpoints_parallel(bad, 0, 0, o, &sink);
        EXPECT_EQ(r.has_value(), zlib_ok);
        if (zlib_ok && r.has_value()) {
            EXPECT_TRUE(sink.out == want);
        }
    }
}

TEST(Crc32Combine, EqualsTheChecksumOfTheJoinedBytes) {
    const auto data = random_bytes(100000, 3);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{65537}, data.size()}) {
        const uint32_t a = ::crc32(0, data.data(), static_cast<uInt>(cut));
        const uint32_t b = ::crc32(0, data.data() + cut, static_cast<uInt>(data.size() - cut));
        // The third argument is the length of the second part, which the combination needs in
        // order to shift the first checksum past it. The cuts at 0 and at the full size make one
        // part empty, with a checksum of 0.
        EXPECT_EQ(crc32_combine(a, b, data.size() - cut),
                  ::crc32(0, data.data(), static_cast<uInt>(data.size())))
            << cut;
    }
}

TEST(ParallelInflate, StopsWhenTheSinkSaysSo) {
    class StopAfterFirst : public InflateSink {
      public:
        // Refuses the very first piece, while other threads may still have chunks in hand.
        bool write(uint64_t, std::span<const uint8_t>) override { return false; }
    } sink;
    const auto stream = zlib_deflate(log_lines(1 << 20, 9), 6);
    ParallelInflateOptions o;
    o.threads = 3;
    o.chunk_bytes = 16 << 10;
    auto r = build_deflate_checkpoints_parallel(stream, 0, 0, o, &sink);
    ASSERT_FALSE(r.has_value());
    // A refusal by the sink is reported as an error of its own kind, so a caller can tell it from
    // damaged data.
    EXPECT_EQ(r.error().kind, InflateError::Kind::Stopped);
}

} // namespace
} // namespace tavrik::deflate
