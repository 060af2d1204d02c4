/*
 * Checks the block decoder against zlib: streams from zlib's deflate must decode to their input,
 * and broken ones must be refused with the expected status. decode_all() runs an inflater from bit
 * 0 and notes where each block starts, both in the stream and in the output. The resume test feeds
 * those places to new inflaters, once with the preceding window unknown and once with it given,
 * and compares one block's output with the original data.
 */
#include "compressed/deflate/inflater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deflate/deflate_streams.h"

namespace tavrik::deflate {
namespace {

using testing::log_lines;
using testing::random_bytes;
using testing::zlib_deflate;

// The two vectors run in parallel: block b starts at bit block_bits[b], and its first byte is byte
// block_output[b] of the whole output. The last entry belongs to the block that ended the loop,
// even if it failed.
struct Decoded {
    BlockStatus status = BlockStatus::Done;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> block_bits;   // the bit offset of every block start
    std::vector<uint64_t> block_output; // the output offset there
    uint64_t end_bit = 0;
};

Decoded decode_all(const std::vector<uint8_t>& stream) {
    Decoded d;
    Inflater<uint8_t> inflater(stream);
    inflater.start(0, {});
    for (;;) {
        // Both places are taken before the block is decoded. The output offset is the sum of what
        // was already moved to bytes and what the inflater still holds.
        d.block_bits.push_back(inflater.bit_position());
        d.block_output.push_back(d.bytes.size() + inflater.output_size());
        d.status = inflater.decode_block();
        if (d.status != BlockStatus::Done) break;
        // Output is moved out once more than 1 MiB is held, so the long cases also exercise
        // drop_output() between blocks. The copy has to come first, and the sums above rely on
        // output_size() starting anew after the drop.
        if (inflater.output_size() > (1u << 20)) {
            d.bytes.insert(d.bytes.end(), inflater.output(),
                           inflater.output() + inflater.output_size());
            inflater.drop_output();
        }
    }
    // Runs after a failure too, so bytes also holds what was decoded before the stream broke.
    d.bytes.insert(d.bytes.end(), inflater.output(), inflater.output() + inflater.output_size());
    d.end_bit = inflater.bit_position();
    return d;
}

struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int level;
    int strategy;
    size_t flush_every;
};

// The strategies steer zlib's choice of blocks: Z_FIXED rules out dynamic codes, Z_HUFFMAN_ONLY
// rules out matches, Z_RLE limits matches to distance one, and level 0 stores. The flushed case
// cuts 3 MiB into 24 pieces of 128 KiB, so it has 23 full flushes and one finish.
std::vector<Case> cases() {
    std::vector<Case> c;
    const auto log = log_lines(3 << 20, 1);
    c.push_back({"log level 1", log, 1, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"log level 6", log, 6, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"log level 9", log, 9, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"log fixed codes", log_lines(1 << 20, 2), 6, Z_FIXED, 0});
    c.push_back({"log huffman only", log_lines(1 << 20, 3), 6, Z_HUFFMAN_ONLY, 0});
    c.push_back({"log run-length", log_lines(1 << 20, 4), 6, Z_RLE, 0});
    c.push_back({"log stored", log_lines(300000, 5), 0, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"log flushed like pigz", log, 6, Z_DEFAULT_STRATEGY, 128 << 10});
    c.push_back({"random bytes", random_bytes(1 << 20, 6), 6, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"four symbols", random_bytes(1 << 20, 7, 4), 6, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"one symbol", std::vector<uint8_t>(5 << 20, 'x'), 6, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"one symbol fixed", std::vector<uint8_t>(1 << 20, 0), 9, Z_FIXED, 0});
    c.push_back({"empty", {}, 6, Z_DEFAULT_STRATEGY, 0});
    c.push_back({"one byte", {'a'}, 6, Z_DEFAULT_STRATEGY, 0});
    return c;
}

TEST(Inflater, EqualsTheInputOfZlibsDeflate) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto stream = zlib_deflate(c.data, c.level, c.strategy, c.flush_every);
        const Decoded d = decode_all(stream);
        ASSERT_EQ(d.status, BlockStatus::FinalDone) << c.name;
        // The final block must end in the stream's last byte, with nothing left over. For a
        // 20-byte stream ending at bit 157, 157 / 8 is 19, equal to 20 - 1; ending at bit 160, it
        // is 20 with nothing subtracted.
        EXPECT_EQ(d.end_bit / 8, stream.size() - (d.end_bit % 8 == 0 ? 0 : 1));
        EXPECT_TRUE(d.bytes == c.data);
    }
}

// Every block start, resumed with markers for the unknown window, gives the same bytes once the
// markers are replaced by the window that really precedes it.
TEST(Inflater, ResumesAtBlockStartsWithAnUnknownWindow) {
    for (const auto& c : cases()) {
        if (c.data.size() < 100000) continue;
        SCOPED_TRACE(c.name);
        const auto stream = zlib_deflate(c.data, c.level, c.strategy, c.flush_every);
        const Decoded d = decode_all(stream);
        // Starts at 1, since block 0 has no data before it, and samples at most seven blocks: with
        // 24 blocks the step is 1 + 3 = 4, giving 1, 5, 9, 13, 17 and 21.
        for (size_t b = 1; b < d.block_bits.size(); b += 1 + d.block_bits.size() / 7) {
            // The wider symbol leaves room above the byte values for markers.
            Inflater<uint16_t> inflater(stream);
            inflater.start_unknown_window(d.block_bits[b]);
            ASSERT_NE(inflater.decode_block(), BlockStatus::Corrupt) << inflater.error_message();
            const size_t at = d.block_output[b];
            ASSERT_LE(at + inflater.output_size(), c.data.size());
            for (size_t i = 0; i < inflater.output_size(); ++i) {
                const uint16_t s = inflater.output()[i];
                const uint8_t want = c.data[at + i];
                if (s < kMarkerBase) {
                    ASSERT_EQ(s, want) << "at " << at + i;
                } else {
                    // A marker's number is a position in the unknown window, counted from its
                    // oldest byte. Number 0 thus lies kWindowSize bytes before the block, and
                    // number kWindowSize - 1 is the byte just before it.
                    const size_t back = kWindowSize - (s - kMarkerBase);
                    // Keeps at - back from wrapping below zero when a marker points before the
                    // start of the data.
                    ASSERT_LE(back, at);
                    ASSERT_EQ(c.data[at - back], want) << "at " << at + i;
                }
            }
            Inflater<uint8_t> known(stream);
            // A block near the start has fewer than kWindowSize bytes before it, so its window is
            // just what exists.
            const size_t w = std::min(at, kWindowSize);
            known.start(d.block_bits[b], std::span(c.data.data() + at - w, w));
            ASSERT_NE(known.decode_block(), BlockStatus::Corrupt);
            EXPECT_TRUE(std::equal(known.output(), known.output() + known.output_size(),
                                   c.data.begin() + static_cast<ptrdiff_t>(at)));
        }
    }
}

TEST(Inflater, RefusesCorruptAndTruncatedStreams) {
    const auto data = log_lines(200000, 9);
    const auto stream = zlib_deflate(data, 6);
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{2}, size_t{10}, stream.size() / 2, stream.size() - 1}) {
        SCOPED_TRACE(cut);
        // A prefix of a valid stream is unfinished, not wrong, so even the empty one and the one
        // short of a single byte must give Truncated and not Corrupt.
        std::vector<uint8_t> part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
        EXPECT_EQ(decode_all(part).status, BlockStatus::Truncated);
    }
    struct Bad {
        std::vector<uint8_t> bytes;
        const char* message;
    };
    const Bad bad[] = {
        {{0x07}, "invalid block type"},
        {{0x01, 0x05, 0x00, 0xfb, 0xff}, "invalid stored block lengths"},
        // A fixed block whose first match reaches back before the start.
        {{0x03, 0x02, 0x00, 0x00}, "invalid distance too far back"},
        {{0xfd, 0xff, 0xff, 0xff}, "too many length or distance symbols"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message);
        Inflater<uint8_t> inflater(b.bytes);
        inflater.start(0, {});
        EXPECT_EQ(inflater.decode_block(), BlockStatus::Corrupt);
        // Wrapped in a string so that the texts are compared, not the two pointers.
        EXPECT_EQ(std::string(inflater.error_message()), b.message);
        std::vector<uint8_t> ignored;
        // zlib has to refuse the same bytes, which confirms that each table entry really is
        // invalid deflate data.
        EXPECT_FALSE(testing::zlib_inflate(b.bytes.data(), b.bytes.size(), ignored));
    }
}

} // namespace
} // namespace tavrik::deflate
