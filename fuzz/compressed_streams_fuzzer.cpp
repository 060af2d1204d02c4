// Compressed data of every format, damaged anywhere: building its index (the block and frame
// walkers, the gzip checkpoint pass), decoding from every start point the index has, reading
// through the stream decoder in pieces. Each either fails with a compressed-data error or gives
// output consistent with the index: every start point decodes to the end of the data, and the
// decoded size equals the index's; the stream decoder gives the same bytes.
//
// Input: one byte of piece size, then the compressed data (seeds: small files of each format).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compressed/compressed_input.h"
#include "compressed/index_builder.h"
#include "compressed/index_format.h"
#include "compressed/point_decoder.h"
#include "compressed/stream_decoder.h"
#include "fuzz_support.h"
#include "support/sliced_source.h"

using namespace tavrik;

namespace {

constexpr uint64_t kMaxOutput = 16u << 20;

bool data_error(const IoError& e) {
    return e.error_kind() == ErrorKind::CorruptData || e.error_kind() == ErrorKind::TruncatedData ||
           e.error_kind() == ErrorKind::UnsupportedFormat;
}

// The decoded bytes from `p` to the end, or nullopt after a data error.
std::optional<std::string> decode_from(const ByteSource& s, Format f, const StartPoint& p) {
    auto d = open_point_decoder(s, f, p);
    if (!d) {
        FUZZ_CHECK(data_error(d.error()), d.error().text());
        return std::nullopt;
    }
    std::string out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto got = d.value()->read(buf);
        if (!got) {
            FUZZ_CHECK(data_error(got.error()), got.error().text());
            return std::nullopt;
        }
        if (got.value() == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), got.value());
        if (out.size() > kMaxOutput) return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const test::SlicedSource source(bytes, 1 + data[0]);
    OpenedInput in;
    in.source = std::make_unique<test::SlicedSource>(bytes, 1 + data[0]);
    in.identity.size = bytes.size();

    std::optional<std::string> whole;
    auto index = build_index(in, Format::None, 65536, 1);
    if (!index) {
        FUZZ_CHECK(data_error(index.error()) || index.error().error_kind() == ErrorKind::Argument,
                   index.error().text());
    } else {
        const CompressedIndex& x = index.value();
        for (const StartPoint& p : x.points) {
            auto got = decode_from(source, x.format, p);
            if (!got) continue;
            FUZZ_CHECK(p.decompressed_offset + got->size() == x.decompressed_size,
                       "start point at " + std::to_string(p.decompressed_offset) + " decodes " +
                           std::to_string(got->size()) + " bytes of " +
                           std::to_string(x.decompressed_size));
            if (p.decompressed_offset == 0) whole = std::move(got);
        }
        // The saved form comes back whole.
        auto back = decode_index(encode_index(x), x.identity);
        FUZZ_CHECK(back.has_value(), back.error().text());
        FUZZ_CHECK(encode_index(back.value()) == encode_index(x), "index round trip");
    }

    // The stream decoder, fed in pieces: the same bytes as the index's first start point.
    AutoStreamDecoder d;
    std::string out;
    std::vector<uint8_t> buf(1000);
    size_t at = 0;
    bool failed = false;
    for (int guard = 0; guard < 1 << 20 && !failed; ++guard) {
        const size_t len = std::min(piece, bytes.size() - at);
        auto fed = d.feed(Bytes(reinterpret_cast<const uint8_t*>(bytes.data()) + at, len), buf);
        if (!fed) {
            FUZZ_CHECK(data_error(fed.error()), fed.error().text());
            failed = true;
            break;
        }
        at += fed.value().used;
        out.append(reinterpret_cast<const char*>(buf.data()), fed.value().written);
        if (out.size() > kMaxOutput) return 0;
        if (len == 0 && fed.value().written == 0) break;
    }
    if (!failed && d.finish() && whole && d.format() != Format::None)
        FUZZ_CHECK(out == *whole, "the stream decoder and the index disagree");
    return 0;
}
