// The parsers of compressed formats' structure on arbitrary bytes: gzip member headers, zstd
// frame headers, xz stream headers and indexes, bzip2 block markers (against a bit-by-bit
// search) and format detection. None may read past its input or claim more than it holds.
//
// Input: the bytes themselves, handed to every parser.
#include <cstdint>
#include <string>
#include <vector>

#include "compressed/bzip2_blocks.h"
#include "compressed/compression_format.h"
#include "compressed/gzip_header.h"
#include "compressed/xz_structure.h"
#include "compressed/zstd_frames.h"
#include "fuzz_support.h"

using namespace tavrik;

namespace {

// Every marker, one bit position at a time.
std::vector<Bzip2Marker> naive_markers(Bytes data) {
    std::vector<Bzip2Marker> out;
    const uint64_t bits = data.size() * 8;
    for (uint64_t b = 0; b + 48 <= bits; ++b) {
        uint64_t v = 0;
        for (uint64_t i = 0; i < 48; ++i) {
            const uint64_t at = b + i;
            v = (v << 1) | ((data[at / 8] >> (7 - at % 8)) & 1);
        }
        if (v == kBzip2BlockMagic || v == kBzip2EndMagic)
            out.push_back(Bzip2Marker{b, v == kBzip2EndMagic});
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Copied so that a read past the input is caught by the sanitizers.
    const std::vector<uint8_t> copy(data, data + size);
    const Bytes bytes(copy);

    const GzipHeaderParse g = parse_gzip_header(bytes);
    if (g.status == GzipHeaderParse::Status::Header) {
        FUZZ_CHECK(g.header.size <= size, "gzip header longer than the data");
        if (g.header.bgzf_block_size)
            FUZZ_CHECK(*g.header.bgzf_block_size >= g.header.size + 8, "BSIZE");
    }
    if (g.status == GzipHeaderParse::Status::Invalid)
        FUZZ_CHECK(g.problem_at < size, "problem offset");

    const ZstdFrameHeader z = parse_zstd_frame_header(bytes);
    if (z.status == ZstdFrameHeader::Status::Header)
        FUZZ_CHECK(z.size <= size && z.size <= 18, "zstd");

    if (size >= kXzStreamHeaderBytes) (void)parse_xz_stream_header(copy.data());
    auto index = parse_xz_index(bytes);
    if (index) FUZZ_CHECK(index.value().size() <= size, "xz index records");
    auto index_size = xz_index_size(bytes);
    if (index_size && index_size.value() && index)
        FUZZ_CHECK(*index_size.value() == size, "xz index size disagrees with its parse");

    std::vector<Bzip2Marker> markers;
    find_bzip2_markers(bytes, 0, 0, size * 8, markers);
    const std::vector<Bzip2Marker> want = naive_markers(bytes);
    FUZZ_CHECK(markers.size() == want.size(), "bzip2 marker count");
    for (size_t i = 0; i < want.size(); ++i)
        FUZZ_CHECK(markers[i].bit == want[i].bit && markers[i].end == want[i].end,
                   "bzip2 marker " + std::to_string(i));

    const Format f = detect_format(bytes);
    if (f != Format::None) FUZZ_CHECK(may_be_compressed(bytes), "detected yet not compressed");
    return 0;
}
