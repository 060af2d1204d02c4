// The library's deflate decoder against zlib's, byte for byte: on the fuzzer's bytes taken as a
// deflate stream (random and adversarial streams, truncated ones), and on streams that zlib makes
// from data built to reach every distance and length, at every level and strategy, with
// flushes. Each stream is decoded whole, from its start with an unknown window (markers must
// never appear in a valid stream), and by the parallel first read cut into tiny chunks, so that
// speculative starts, markers and back-references across chunk edges are all exercised. The
// stream sits against a guard page: no decoder may read past it.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

#if defined(TAVRIK_FUZZ_HAVE_ZLIB)
#include <zlib.h>

#include "compressed/deflate/inflater.h"
#include "compressed/deflate/parallel_inflate.h"

namespace {

using namespace tavrik::deflate;

constexpr size_t kMaxOutput = 4u << 20;

// zlib's raw inflate; false when it refuses the stream, it ends early, or it makes too much.
bool zlib_inflate(const uint8_t* data, size_t size, std::vector<uint8_t>& out, bool& too_big) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    out.clear();
    too_big = false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    uint8_t buf[1 << 15];
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = ::inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        if (out.size() > kMaxOutput) {
            too_big = true;
            break;
        }
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t>& data, int level, int strategy,
                                  size_t flush_every) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) std::abort();
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64 + data.size() / 4);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    size_t pos = 0;
    for (;;) {
        const size_t step =
            flush_every != 0 ? std::min(flush_every, data.size() - pos) : data.size() - pos;
        z.next_in = const_cast<Bytef*>(data.data() + pos);
        z.avail_in = static_cast<uInt>(step);
        pos += step;
        const bool last = pos >= data.size();
        const int rc =
            ::deflate(&z, last ? Z_FINISH : (flush_every % 2 ? Z_SYNC_FLUSH : Z_FULL_FLUSH));
        if (last) {
            if (rc != Z_STREAM_END) std::abort();
            break;
        }
        if (z.avail_out < 64) std::abort();
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Data whose matches reach back every distance: pieces of the input, and copies of earlier
// output at distances and lengths the input chooses.
std::vector<uint8_t> build_data(tavrik::fuzz::Input& in) {
    std::vector<uint8_t> out;
    const size_t target = 1024 + static_cast<size_t>(in.u16()) * 4;
    while (out.size() < target && !in.empty()) {
        const uint8_t op = in.u8();
        if (op < 96 || out.empty()) {
            const auto lit = in.bytes(1 + op % 24);
            out.insert(out.end(), lit.begin(), lit.end());
        } else if (op < 224) {
            const size_t distance = 1 + in.u16() % std::min<size_t>(out.size(), 40000);
            const size_t length = 3 + in.u8() + (op & 1 ? in.u8() : 0);
            for (size_t i = 0; i < length; ++i)
                out.push_back(out[out.size() - distance]);
        } else {
            out.insert(out.end(), 200 + in.u8() * 8u, in.u8()); // a run of a single symbol
        }
    }
    return out;
}

struct Collect : InflateSink {
    std::vector<uint8_t> out;
    bool write(uint64_t offset, std::span<const uint8_t> bytes) override {
        FUZZ_CHECK(offset == out.size(), "pieces out of order");
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    }
};

void check_stream(const uint8_t* stream, size_t size, tavrik::fuzz::Input& knobs) {
    std::vector<uint8_t> want;
    bool too_big = false;
    const bool zlib_ok = zlib_inflate(stream, size, want, too_big);
    if (too_big) return;
    const std::span<const uint8_t> data(stream, size);

    Inflater<uint8_t> whole(data);
    whole.start(0, {});
    BlockStatus s;
    while ((s = whole.decode_block()) == BlockStatus::Done) {
        FUZZ_CHECK(whole.output_size() <= kMaxOutput + (1u << 20), "output past zlib's");
    }
    const bool ok = s == BlockStatus::FinalDone;
    FUZZ_CHECK(ok == zlib_ok,
               std::string("zlib and this decoder disagree: ") + whole.error_message());
    if (ok) {
        FUZZ_CHECK(whole.output_size() == want.size() &&
                       std::equal(want.begin(), want.end(), whole.output()),
                   "output differs from zlib's");
        // From the start with an unknown window: a valid stream never reaches into it.
        Inflater<uint16_t> marked(data);
        marked.start_unknown_window(0);
        while ((s = marked.decode_block()) == BlockStatus::Done) {
        }
        FUZZ_CHECK(s == BlockStatus::FinalDone, "a valid stream fails with an unknown window");
        FUZZ_CHECK(marked.output_size() == want.size(), "marked output size differs");
        for (size_t i = 0; i < want.size(); ++i)
            FUZZ_CHECK(marked.output()[i] == want[i], "marked output differs from zlib's");
    }
    ParallelInflateOptions options;
    options.threads = 2 + knobs.u8() % 3;
    options.chunk_bytes = 16 + knobs.u8() * 4u;
    options.spacing = 1 + knobs.u16() * 16u;
    options.max_chunk_output = 4096 + knobs.u16() * 16u;
    options.crc32_update = [](uint32_t crc, const uint8_t* p, size_t n) {
        return static_cast<uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
    };
    Collect sink;
    auto r = build_deflate_checkpoints_parallel(data, 0, 0, options, &sink);
    FUZZ_CHECK(r.has_value() == zlib_ok,
               "parallel read and zlib disagree: " + (r ? std::string() : r.error().message));
    if (!r) return;
    FUZZ_CHECK(sink.out == want, "parallel output differs from zlib's");
    FUZZ_CHECK(r->decompressed_size == want.size(), "parallel size differs");
    FUZZ_CHECK(r->crc32 == ::crc32(0, want.data(), static_cast<uInt>(want.size())),
               "parallel checksum differs");
    for (const auto& p : r->checkpoints) {
        FUZZ_CHECK(p.decompressed_offset <= want.size(), "checkpoint past the end");
        const size_t at = static_cast<size_t>(p.decompressed_offset);
        const size_t w = std::min<size_t>(at, kWindowSize);
        FUZZ_CHECK(p.window.size() == w &&
                       std::equal(p.window.begin(), p.window.end(), want.begin() + (at - w)),
                   "checkpoint window differs");
        Inflater<uint8_t> resumed(data);
        resumed.start(p.compressed_bit_offset, p.window);
        s = resumed.decode_block();
        FUZZ_CHECK(s == BlockStatus::Done || s == BlockStatus::FinalDone, "checkpoint fails");
        FUZZ_CHECK(at + resumed.output_size() <= want.size() &&
                       std::equal(resumed.output(), resumed.output() + resumed.output_size(),
                                  want.begin() + at),
                   "checkpoint decodes other bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    tavrik::fuzz::Input in(bytes, size);
    const uint8_t mode = in.u8();
    std::vector<uint8_t> stream;
    if (mode < 96) {
        stream = in.rest(); // the fuzzer's bytes as a stream; knobs come from its end
    } else {
        const int level = mode % 10;
        static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                          Z_FIXED};
        const int strategy = kStrategies[in.u8() % 5];
        const size_t flush_every = in.u8() < 64 ? 0 : 512 + in.u16();
        const uint8_t cut = in.u8();
        auto data = build_data(in);
        stream = zlib_deflate(data, level, strategy, flush_every);
        if (cut < 16 && !stream.empty()) stream.resize(stream.size() * cut / 16); // truncated
    }
    tavrik::fuzz::GuardedBuffer guarded(stream.size());
    const uint8_t* placed = guarded.place_at_end(stream.data(), stream.size());
    tavrik::fuzz::Input knobs(stream.data(), std::min<size_t>(stream.size(), 5));
    check_stream(placed, stream.size(), knobs);
    return 0;
}

#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) {
    return 0; // built without zlib: nothing to compare with
}
#endif
