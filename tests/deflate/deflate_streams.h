// Raw deflate streams made by zlib for the decoder's tests, and inputs that exercise the
// decoder's corners: stored, fixed and dynamic blocks, long matches, high-entropy bytes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrik::deflate::testing {

// Compresses `data` into a raw deflate stream. `flush_every` > 0 ends a block with Z_FULL_FLUSH
// (an empty stored block, as pigz writes) after each that many input bytes.
inline std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t>& data, int level,
                                         int strategy = Z_DEFAULT_STRATEGY, size_t flush_every = 0,
                                         int mem_level = 8) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 1024 +
                             (flush_every ? data.size() / flush_every * 16 : 0));
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    size_t pos = 0;
    for (;;) {
        const size_t step = flush_every ? std::min(flush_every, data.size() - pos) : data.size();
        z.next_in = const_cast<Bytef*>(data.data() + pos);
        z.avail_in = static_cast<uInt>(step);
        pos += step;
        const bool last = pos >= data.size();
        const int rc = ::deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
        if (last) {
            if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
            break;
        }
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's inflate of a raw stream; false when zlib refuses it or it ends early.
inline bool zlib_inflate(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                         size_t max_out = size_t{1} << 28) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    out.clear();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::vector<uint8_t> buf(1 << 16);
    int rc;
    do {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = ::inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        if (out.size() > max_out) break;
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Lines of a log with repeated fields and numbers: what most compressed data looks like.
inline std::vector<uint8_t> log_lines(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* const kWords[] = {"GET", "POST", "/api/v1/items", "/static/app.js",
                                         "200", "404",  "Mozilla/5.0",   "curl/8.1",
                                         "-",   "ok",   "timeout",       "user=alice"};
    std::string s;
    while (s.size() < size) {
        s += std::to_string(1700000000 + rng() % 100000);
        for (int i = 0; i < 6; ++i) {
            s += ' ';
            s += kWords[rng() % 12];
        }
        s += ' ';
        s += std::to_string(rng() % 100000);
        s += '\n';
    }
    s.resize(size);
    return {s.begin(), s.end()};
}

inline std::vector<uint8_t> random_bytes(size_t size, uint32_t seed, unsigned alphabet = 256) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng() % alphabet);
    return v;
}

} // namespace tavrik::deflate::testing
