// The deflate decoder of the library against zlib, and its parallel first read, on gzip files.
//
//   inflate_bench make-log|make-csv|make-entropy PATH BYTES   write test data
//   inflate_bench single FILE.gz [REPS]                        one thread: ours and zlib, GB/s
//   inflate_bench parallel FILE.gz T [REPS]                    the parallel first read at T threads
//
// Results go to stdout as `key=value` words on one line, for the section script to tabulate.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compressed/deflate/inflater.h"
#include "compressed/deflate/parallel_inflate.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock doesn't jump when the system time is adjusted, so a difference between two
// readings is a true duration.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The whole file goes into memory before any timer starts, so disk reads stay out of the figures.
// An empty file gives an empty vector, which gzip_payload then rejects by its size.
std::vector<uint8_t> read_file(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    std::vector<uint8_t> v;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

// The offset of the deflate data of the first gzip member.
size_t gzip_payload(const std::vector<uint8_t>& f) {
    // 18 bytes is the smallest gzip member envelope: a 10-byte fixed header and an 8-byte trailer.
    // The third byte, 8, is the deflate method.
    if (f.size() < 18 || f[0] != 0x1f || f[1] != 0x8b || f[2] != 8) {
        std::fprintf(stderr, "not a gzip file\n");
        std::exit(1);
    }
    const uint8_t flags = f[3];
    size_t p = 10;
    // The optional fields must be skipped in this order, as each one starts where the last ended.
    // This one holds a two-byte little-endian length and then that many bytes: length bytes 05 01
    // mean 5 + 256 = 261, so p goes from 10 to 273.
    if (flags & 4) p += 2 + (f[p] | (size_t{f[p + 1]} << 8));
    // A zero-terminated string. The increment happens on the terminating zero too, so p ends up
    // just past it.
    if (flags & 8)
        while (f[p++] != 0) {
        }
    if (flags & 16)
        while (f[p++] != 0) {
        }
    // The header checksum takes two bytes; it is stepped over, not checked.
    if (flags & 2) p += 2;
    return p;
}

// Builds the data in batches of 256 records and returns the process exit code, 0 or 1. The kind is
// compared by its full name for the log and CSV forms; any other kind falls through to the
// high-entropy records.
int write_data(const char* kind, const char* path, unsigned long long bytes) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return 1;
    // The fixed seed makes repeated runs of one build write the same data. The calls to rng()
    // inside one argument list have no set order, so another compiler may place the values
    // differently.
    std::mt19937_64 rng(7);
    std::string s;
    unsigned long long done = 0;
    static const char* const kPaths[] = {"/",
                                         "/index.html",
                                         "/api/v2/orders",
                                         "/login",
                                         "/static/app.js",
                                         "/img/logo.png",
                                         "/api/v2/cart",
                                         "/search"};
    static const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.5.0",
                                          "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2)",
                                          "python-requests/2.31"};
    static const char* const kWords[] = {"shelf", "lamp",  "desk",  "chair", "table",
                                         "stool", "north", "south", "été",   "naïve"};
    // Counts records across batches, and drives the log's clock at 1000 lines a second: record
    // 3661000 is stamped 01:01:01.
    uint64_t i = 0;
    while (done < bytes) {
        s.clear();
        for (int r = 0; r < 256; ++r, ++i) {
            char line[512];
            int n = 0;
            if (std::strcmp(kind, "make-log") == 0) {
                n = std::snprintf(
                    line, sizeof line,
                    "10.%u.%u.%u - - [03/Jan/2027:%02u:%02u:%02u +0000] \"GET %s "
                    "HTTP/1.1\" %u %u \"-\" \"%s\" %llu\n",
                    unsigned(rng() % 256), unsigned(rng() % 256), unsigned(rng() % 256),
                    unsigned(i / 3600000 % 24), unsigned(i / 60000 % 60), unsigned(i / 1000 % 60),
                    kPaths[rng() % 8], rng() % 10 ? 200u : 404u, unsigned(rng() % 50000),
                    kAgents[rng() % 4], static_cast<unsigned long long>(rng() % 1000000));
            } else if (std::strcmp(kind, "make-csv") == 0) {
                // About one row in eight has a quoted field that spans three physical lines and
                // holds a comma and doubled quotes, so a newline in this data doesn't always end a
                // row.
                const bool multiline = rng() % 8 == 0;
                n = std::snprintf(line, sizeof line, "%llu,%s,\"%s %s%s%s\",%u.%02u,%s\n",
                                  static_cast<unsigned long long>(i), kWords[rng() % 10],
                                  kWords[rng() % 10], kWords[rng() % 10],
                                  multiline ? "\nsecond line, \"\"quoted\"\"" : "",
                                  multiline ? "\nthird" : "", unsigned(rng() % 1000),
                                  unsigned(rng() % 100), rng() % 2 ? "true" : "false");
            } else {
                // High-entropy records: an id and 64 random bytes in base64, as tokens or hashes.
                static const char kB64[] =
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                n = std::snprintf(line, sizeof line, "%llu,", static_cast<unsigned long long>(i));
                // 64 bytes are 512 bits, and at 6 bits a character that takes 86 characters,
                // rounded up. The line stays far below the 512-byte buffer.
                for (int k = 0; k < 86; ++k)
                    line[n++] = kB64[rng() % 64];
                line[n++] = '\n';
            }
            // n is the text length without snprintf's terminating zero, so no zero bytes reach the
            // file. A new record format must keep n below the size of line.
            s.append(line, static_cast<size_t>(n));
        }
        // The last batch is cut to what is left, so the file is exactly BYTES long and its last
        // record may be incomplete.
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(s.size(), bytes - done));
        if (std::fwrite(s.data(), 1, n, f) != n) return 1;
        done += n;
    }
    // Buffered data may be written only at the close, so a full disk can show up here and has to
    // count as a failure.
    return std::fclose(f) == 0 ? 0 : 1;
}

// Times zlib from setup to teardown, writing over one 1 MiB buffer again and again. Only the byte
// count survives, for main to compare with the library's.
double zlib_seconds(const std::vector<uint8_t>& file, size_t start, uint64_t& produced) {
    const auto t = Clock::now();
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window. That fits because start
    // already points past the gzip header.
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(file.data() + start);
    z.avail_in = static_cast<uInt>(file.size() - start);
    std::vector<uint8_t> out(1 << 20);
    produced = 0;
    int rc;
    do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // Z_OK means there is more to do. The end of the stream and errors both leave the loop,
        // including Z_BUF_ERROR when the input runs out early.
        rc = ::inflate(&z, Z_NO_FLUSH);
        produced += out.size() - z.avail_out;
    } while (rc == Z_OK);
    inflateEnd(&z);
    return seconds_since(t);
}

template <class Sym>
double ours_seconds(const std::vector<uint8_t>& file, size_t start, uint64_t& produced) {
    using namespace tavrik::deflate;
    // The symbol type picks the decoder's start: one-byte symbols begin with an empty window,
    // two-byte symbols with an unknown one. Both take a bit position, so byte offset 10 becomes
    // 80.
    const auto t = Clock::now();
    Inflater<Sym> inflater(file);
    if constexpr (sizeof(Sym) == 1)
        inflater.start(start * 8, {});
    else
        inflater.start_unknown_window(start * 8);
    produced = 0;
    for (;;) {
        const BlockStatus s = inflater.decode_block();
        if (s == BlockStatus::Corrupt || s == BlockStatus::Truncated) {
            std::fprintf(stderr, "decode failed: %s\n", inflater.error_message());
            std::exit(1);
        }
        // Output is counted and dropped once 1 MiB has gathered, which bounds the buffer to about
        // that plus one block. The test for the final block must come before the break below, or
        // the last partial megabyte would go uncounted.
        if (inflater.output_size() >= (1u << 20) || s == BlockStatus::FinalDone) {
            produced += inflater.output_size();
            inflater.drop_output();
        }
        if (s == BlockStatus::FinalDone) break;
    }
    return seconds_since(t);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strncmp(argv[1], "make-", 5) == 0)
        return write_data(argv[1], argv[2], std::strtoull(argv[3], nullptr, 10));
    if (argc >= 3 && std::strcmp(argv[1], "single") == 0) {
        const auto file = read_file(argv[2]);
        const size_t start = gzip_payload(file);
        const int reps = argc > 3 ? std::atoi(argv[3]) : 3;
        // Starting values larger than any real run, so the first repetition replaces them.
        double best_z = 1e9, best_o = 1e9, best_m = 1e9;
        uint64_t nz = 0, no = 0, nm = 0;
        for (int r = 0; r < reps; ++r) {
            best_z = std::min(best_z, zlib_seconds(file, start, nz));
            best_o = std::min(best_o, ours_seconds<uint8_t>(file, start, no));
            best_m = std::min(best_m, ours_seconds<uint16_t>(file, start, nm));
        }
        // Rates are comparable only if both decoders produced the same amount. This compares
        // lengths, not contents, and leaves out the 16-bit count.
        if (nz != no) {
            std::fprintf(stderr, "sizes differ: zlib %llu, ours %llu\n",
                         static_cast<unsigned long long>(nz), static_cast<unsigned long long>(no));
            return 1;
        }
        // The equal sizes let both main rates use the same count: 2000000000 bytes in 0.5 s print
        // as 4.000. The 16-bit rate uses its own count of symbols.
        std::printf("bytes=%llu zlib_s=%.4f ours_s=%.4f zlib_gbps=%.3f ours_gbps=%.3f "
                    "ours_16bit_gbps=%.3f\n",
                    static_cast<unsigned long long>(no), best_z, best_o, no / best_z / 1e9,
                    no / best_o / 1e9, nm / best_m / 1e9);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "parallel") == 0) {
        using namespace tavrik::deflate;
        const auto file = read_file(argv[2]);
        const size_t start = gzip_payload(file);
        const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
        const int reps = argc > 4 ? std::atoi(argv[4]) : 3;
        // Counts lines as a reader of the output would, so that every byte is touched.
        struct Lines : InflateSink {
            // A new sink is made for each repetition, so the count starts from zero and isn't
            // summed over runs.
            uint64_t lines = 0;
            bool write(uint64_t, std::span<const uint8_t> b) override {
                lines += static_cast<uint64_t>(std::count(b.begin(), b.end(), uint8_t{'\n'}));
                return true;
            }
        };
        double best = 1e9;
        ParallelInflateResult kept;
        uint64_t lines = 0;
        for (int r = 0; r < reps; ++r) {
            Lines sink;
            ParallelInflateOptions o;
            o.threads = threads;
            // When the variable is unset, the default chunk size of the options stays in force.
            if (const char* c = std::getenv("CHUNK_BYTES"))
                o.chunk_bytes = std::strtoull(c, nullptr, 10);
            const auto t = Clock::now();
            auto result = build_deflate_checkpoints_parallel(file, start * 8, 0, o, &sink);
            const double s = seconds_since(t);
            if (!result) {
                std::fprintf(stderr, "failed: %s\n", result.error().message.c_str());
                return 1;
            }
            // The result is kept together with its time, so the statistics printed below describe
            // the fastest run and not the last one.
            if (s < best) {
                best = s;
                kept = std::move(*result);
            }
            lines = sink.lines;
        }
        const auto& st = kept.stats;
        // The marker fraction is guarded against a stream that decompresses to nothing, where the
        // division would be by zero.
        std::printf("threads=%u bytes=%llu lines=%llu seconds=%.4f gbps=%.3f checkpoints=%zu "
                    "find_s=%.3f decode_s=%.3f resolve_s=%.3f sequential_s=%.3f sink_s=%.3f "
                    "joined=%llu redone=%llu marker_fraction=%.3f peak_buffered_mib=%.1f\n",
                    threads, static_cast<unsigned long long>(kept.decompressed_size),
                    static_cast<unsigned long long>(lines), best,
                    kept.decompressed_size / best / 1e9, kept.checkpoints.size(), st.find_seconds,
                    st.decode_seconds, st.resolve_seconds, st.sequential_seconds, st.sink_seconds,
                    static_cast<unsigned long long>(st.chunks_joined),
                    static_cast<unsigned long long>(st.chunks_redone),
                    kept.decompressed_size ? double(st.marker_symbols) / kept.decompressed_size
                                           : 0.0,
                    st.peak_buffered_bytes / 1048576.0);
        return 0;
    }
    std::fprintf(stderr, "usage: see the comment at the top of inflate_bench.cpp\n");
    return 2;
}
