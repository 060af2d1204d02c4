// The compressed layer inside one process, on one gzip file: the index pass (one thread, and
// the parallel first read on T threads) in GB/s of decompressed output beside `zcat` and
// `igzip -dc` writing to /dev/null, the saved index's size against the decompressed size, and
// T ranges of a plan read at once into memory (T = 2, 5, 10) against `igzip -dc`.
//   compressed_bench FILE [RUNS] [PEER]
// Any compressed format: the peers zcat and igzip run for gzip files, and PEER (a shell
// command, FILE in $F) for any file, e.g. 'pzstd -d -p 10 -c "$F" >/dev/null'; ranges are then
// also compared with PEER. Each figure is the best of RUNS (3) runs, page cache warm.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tavrik.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F> double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, tavrik_last_error() ? tavrik_last_error() : "?");
    std::exit(1);
}

uint64_t read_range(const tavrik_index* index, const tavrik_input& in, ByteRange r) {
    tavrik_range_reader* reader = tavrik_index_range_reader(index, &in, r.start, r.end);
    if (reader == nullptr) die("range reader");
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (size_t got = 1; got > 0;) {
        if (tavrik_range_reader_read(reader, buf.data(), buf.size(), &got) != 0) die("read");
        total += got;
    }
    tavrik_range_reader_free(reader);
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: compressed_bench FILE [RUNS] [PEER]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string peer = argc > 3 ? argv[3] : "";
    const tavrik_input in = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned T = cores < 10 ? cores : 10;

    tavrik_index* index = nullptr;
    const double pass1 = best_of(runs, [&] {
        tavrik_index_free(index);
        index = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 0, 1);
        if (index == nullptr) die("index");
    });
    tavrik_index_info info{};
    info.struct_size = sizeof info;
    tavrik_index_get_info(index, &info);
    const double gb = static_cast<double>(info.decompressed_size) / 1e9;
    const double passT = best_of(runs, [&] {
        tavrik_index* x = tavrik_index_build(&in, TAVRIK_FORMAT_AUTO, 0, T);
        if (x == nullptr) die("index");
        tavrik_index_free(x);
    });
    const std::string q = "'" + path + "'";
    const bool gzip = info.format == TAVRIK_FORMAT_GZIP;
    auto shell = [&](const std::string& cmd) {
        return best_of(runs, [&] { (void)std::system(("F=" + q + "; " + cmd).c_str()); });
    };
    const double zcat = gzip ? shell("zcat \"$F\" >/dev/null") : 0;
    const double igzip = gzip ? shell("igzip -dc \"$F\" >/dev/null") : 0;
    const double other = peer.empty() ? 0 : shell(peer);
    const double versus = !peer.empty() ? other : igzip;

    std::printf("file %s: %.3f GB decompressed, %.3f GB compressed\n", path.c_str(), gb,
                static_cast<double>(info.compressed_size) / 1e9);
    std::printf("| what | s | GB/s of decompressed output |\n|---|---|---|\n");
    std::printf("| index pass, 1 thread | %.2f | %.2f |\n", pass1, gb / pass1);
    std::printf("| index pass, %u threads | %.2f | %.2f |\n", T, passT, gb / passT);
    if (gzip) {
        std::printf("| zcat >/dev/null | %.2f | %.2f |\n", zcat, gb / zcat);
        std::printf("| igzip -dc >/dev/null | %.2f | %.2f |\n", igzip, gb / igzip);
    }
    if (!peer.empty()) std::printf("| %s | %.2f | %.2f |\n", peer.c_str(), other, gb / other);
    std::printf("index: %llu start points, %llu bytes saved = %.4f%% of the decompressed size\n",
                static_cast<unsigned long long>(info.start_points),
                static_cast<unsigned long long>(info.saved_size),
                100.0 * static_cast<double>(info.saved_size) /
                    static_cast<double>(info.decompressed_size));

    std::printf("| ranges read at once into memory | s | GB/s | x %s |\n|---|---|---|---|\n",
                peer.empty() ? "igzip -dc" : "PEER");
    const uint8_t nl = '\n';
    const tavrik_record_rule rule = tavrik_delimiter_rule(&nl, 1);
    for (unsigned t : {2u, 5u, 10u}) {
        std::vector<ByteRange> ranges(t);
        size_t n = 0;
        if (tavrik_index_plan(index, &in, t, &rule, ranges.data(), t, &n) != 0) die("plan");
        uint64_t total = 0;
        const double s = best_of(runs, [&] {
            std::vector<uint64_t> got(n);
            std::vector<std::thread> pool;
            for (size_t i = 0; i < n; ++i)
                pool.emplace_back([&, i] { got[i] = read_range(index, in, ranges[i]); });
            for (auto& th : pool)
                th.join();
            total = 0;
            for (uint64_t g : got)
                total += g;
        });
        if (total != info.decompressed_size) die("ranges do not add up");
        std::printf("| T = %u | %.2f | %.2f | %.2f |\n", t, s, gb / s, versus / s);
    }
    tavrik_index_free(index);
    return 0;
}
