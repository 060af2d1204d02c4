// End-to-end figures over a page-cached file of records, named by TAVRIK_BENCH_FILE. Every
// figure is wall time (wc -l runs as a child process), median of the repetitions.
//
//   bench_scan [benchmark flags]      the benchmarks below
//   bench_scan rss WHAT PATH          runs WHAT once and prints its peak and anonymous resident
//                                     memory; WHAT is chunks64M, every_record, partition1024,
//                                     plan_mmap, plan_windowed or plan_pread
//   bench_scan long-delimiter DIR [benchmark flags]
//                                     writes DIR/long_delimiter.bin (a 4 MiB delimiter after a
//                                     64 MiB gap) and plans it in the three modes
//   bench_scan csv DIR BYTES [benchmark flags]
//                                     writes DIR/export.csv (BYTES of rows with multi-line
//                                     quoted fields) and times quote-aware partitioning next to
//                                     wc -l and a memchr count of its newlines
// The legacy functions of one rule or one source each are benchmarked here too, on purpose.
#define TAVRIK_DISABLE_DEPRECATE_WARNINGS
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/syscalls.h"
#include "mmap/mmap_file.h"
#include "scanner/chunk_boundaries.h"
#include "tavrik.h"

namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr int kPopulateRead = 22; // MADV_POPULATE_READ, Linux 5.14

// The file under test. Each mode sets it before any benchmark runs, since the benchmark functions
// take no path of their own.
std::string g_path;

// A running total for the whole process, so callers must subtract two readings.
long minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

uint64_t file_size() {
    const int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t n = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return static_cast<uint64_t>(n);
}

// Credits the full file size to each iteration, however little of it the benchmark really read; a
// planning rate is therefore not a read rate. It is called after the timing loop, so its own open
// and seek cost no measured time.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size()));
}

// Reads the file through one reused 1 MiB buffer and does nothing with the data: a baseline for
// what the copy out of the page cache costs.
void read_once(benchmark::State& state) {
    std::vector<char> buf(MiB);
    for (auto _ : state) {
        const int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
    set_bytes(state);
}

void wc_l(benchmark::State& state) {
    const std::string cmd = "wc -l < '" + g_path + "' > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("wc -l failed");
    set_bytes(state);
}

// tavrik_open, one scan, tavrik_free: a fresh mapping each time, so page faults count.
template <class Scan> void with_handle(benchmark::State& state, Scan scan) {
    // Holds the count of the last iteration, while the faults are summed over all iterations.
    size_t chunks = 0;
    long faults = 0;
    for (auto _ : state) {
        // The window runs from before the open to after the free, so faults taken while mapping,
        // scanning and releasing are all included.
        const long before = minor_faults();
        CEngineHandle* h = tavrik_open(g_path.c_str());
        if (h == nullptr) {
            state.SkipWithError(tavrik_last_error());
            return;
        }
        chunks = scan(h);
        tavrik_free(h);
        faults += minor_faults() - before;
    }
    set_bytes(state);
    state.counters["chunks"] = static_cast<double>(chunks);
    // The inner condition keeps a scan that finds no chunks from dividing by zero. For example,
    // 20480 faults over 10 iterations of 1024 chunks give 2.0.
    state.counters["faults_per_chunk"] =
        static_cast<double>(faults) /
        static_cast<double>(state.iterations() * (chunks ? chunks : 1));
}

void chunks_64mib(benchmark::State& state) {
    with_handle(state, [](CEngineHandle* h) { return tavrik_scan_chunks(h, 64 * MiB); });
}
// A chunk size of 0, the same value mapped_every_record passes to the scanner directly, so the two
// can be compared.
void chunks_every_record(benchmark::State& state) {
    with_handle(state, [](CEngineHandle* h) { return tavrik_scan_chunks(h, 0); });
}
void partition_1024(benchmark::State& state) {
    with_handle(state, [](CEngineHandle* h) { return tavrik_partition_records(h, 1024, '\n'); });
}

// The mapping prepared three ways before the same every-record chunking, to decide how the
// library should ask for whole-file scans: fault by fault, MADV_WILLNEED, MADV_POPULATE_READ.
void mapped_every_record(benchmark::State& state, int advice) {
    // The map is local to the loop body, so each iteration opens the file again and the cost of
    // the advice falls inside the timing.
    for (auto _ : state) {
        auto map = tavrik::MmapFile::open(g_path.c_str());
        if (!map) {
            state.SkipWithError("open failed");
            return;
        }
        // Negative means no call at all, because 0 is itself a valid advice value. The result
        // isn't examined: a kernel that doesn't know the advice refuses it, and the run then
        // measures plain faulting.
        if (advice >= 0) ::madvise(const_cast<uint8_t*>(map->ptr()), map->len(), advice);
        // Using the size keeps the compiler from dropping a scan whose result nobody reads.
        benchmark::DoNotOptimize(tavrik::find_chunk_boundaries(map->contents(), 0, '\n').size());
    }
    set_bytes(state);
}

// Relaxed order is enough, since only the total matters and it is read after the loop.
std::atomic<long> g_preads{0};
ssize_t counting_pread(int fd, void* buf, size_t count, off_t offset) {
    g_preads.fetch_add(1, std::memory_order_relaxed);
    // This must go through real_calls(). While the hook is installed, calls().pread is this very
    // function, and calling it would recurse without end.
    return tavrik::sys::real_calls().pread(fd, buf, count, offset);
}

void plan(benchmark::State& state, uint32_t mode) {
    constexpr size_t kParts = 1024;
    std::vector<ByteRange> out(kParts);
    size_t count = 0;
    // The hook is installed for this benchmark only. The counter is reset with it because the
    // benchmark library may call this function several times while it settles on an iteration
    // count.
    tavrik::sys::calls().pread = counting_pread;
    g_preads = 0;
    for (auto _ : state) {
        const int32_t rc = tavrik_plan_partition_ranges(
            g_path.c_str(), kParts, reinterpret_cast<const uint8_t*>("\n"), 1, mode, 1 * MiB,
            out.data(), out.size(), &count);
        if (rc != 0) {
            state.SkipWithError(tavrik_last_error());
            break;
        }
    }
    // The error path above uses break, not return, so that this line still runs; otherwise later
    // benchmarks would go through the counting hook.
    tavrik::sys::calls().pread = tavrik::sys::real_calls().pread;
    if (state.iterations() == 0) return;
    set_bytes(state);
    state.counters["chunks"] = static_cast<double>(count);
    // 1024 parts have 1023 cuts between them. For example, 20460 reads over 10 iterations give 2.0
    // reads per cut.
    state.counters["reads_per_cut"] = static_cast<double>(g_preads.load()) /
                                      static_cast<double>(state.iterations() * (kParts - 1));
}

// A delimiter of 4 MiB found after a 64 MiB gap: planning must stay linear in the bytes
// scanned whatever the delimiter's length, in every mode.
constexpr size_t kLongDelimiter = 4 * MiB;
constexpr size_t kGap = 64 * MiB;

// The single q in a run of p makes near matches expensive: compared with itself shifted by one
// byte, the delimiter agrees for 2097151 bytes before it differs. A search that restarts its
// comparison at each shift would slow down sharply here.
std::string long_delimiter() {
    std::string d(kLongDelimiter, 'p');
    d[kLongDelimiter / 2] = 'q';
    return d;
}

// The gap byte x doesn't occur in the delimiter, so the only matches are the two written here. The
// file is 136 MiB + 1024 bytes, and its midpoint lies 512 bytes past the end of the first
// delimiter. The tail is what moves the midpoint there and leaves the second range 1024 bytes
// long.
bool write_long_delimiter_file(const std::string& path) {
    const std::string d = long_delimiter();
    const std::string gap(kGap, 'x');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << gap << d << gap << d << std::string(1024, 'x');
    return static_cast<bool>(out);
}

void plan_long_delimiter(benchmark::State& state, uint32_t mode) {
    const std::string d = long_delimiter();
    ByteRange out[2];
    size_t count = 0;
    for (auto _ : state) {
        // The target falls just after the first delimiter; the cut is at the end of the second.
        const int32_t rc = tavrik_plan_partition_ranges(g_path.c_str(), 2,
                                                        reinterpret_cast<const uint8_t*>(d.data()),
                                                        d.size(), mode, 1 * MiB, out, 2, &count);
        // A fast but wrong plan must not yield a figure. The expected cut is 2 * (64 + 4) MiB =
        // 136 MiB.
        if (rc != 0 || count != 2 || out[0].end != 2 * (kGap + kLongDelimiter)) {
            state.SkipWithError(rc != 0 ? tavrik_last_error() : "wrong ranges");
            break;
        }
    }
    // Credits the 68 MiB from the end of the first delimiter to the end of the second, not the
    // whole file, as this is the stretch a search for the cut has to cross.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kGap + kLongDelimiter)));
}

int long_delimiter_mode(const std::string& dir, int argc, char** argv) {
    g_path = dir + "/long_delimiter.bin";
    if (!write_long_delimiter_file(g_path)) {
        std::fprintf(stderr, "cannot write %s\n", g_path.c_str());
        return 1;
    }
    // The lambda copies mode into a capture of its own, because the benchmarks run only later,
    // after this loop and its bindings are gone.
    for (const auto& [name, mode] :
         {std::pair{"long_delimiter/plan_mmap", TAVRIK_SOURCE_MMAP},
          std::pair{"long_delimiter/plan_windowed", TAVRIK_SOURCE_WINDOWED},
          std::pair{"long_delimiter/plan_pread", TAVRIK_SOURCE_PREAD}})
        benchmark::RegisterBenchmark(
            name, [mode = mode](benchmark::State& s) { plan_long_delimiter(s, mode); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The file can go only after the run, since each benchmark opens it by path.
    std::remove(g_path.c_str());
    return 0;
}

// Rows like a spreadsheet export: ids, names, and comments that are often quoted, with commas,
// escaped quotes and newlines inside.
bool write_csv_file(const std::string& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    // The seed must not be zero: shifts and exclusive-ors of zero give zero, and the generator
    // would be stuck there. Being fixed, it gives repeated runs the same sequence.
    uint64_t state = 88172645463325252ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    out << "id,customer,amount,comment\n";
    uint64_t written = 0;
    // Writes whole blocks of 1000 rows until the target is reached, so the file ends on a complete
    // row and may exceed BYTES by up to a block, plus the header line, which isn't counted.
    for (uint64_t i = 0; written < bytes; ++i) {
        block.clear();
        for (int k = 0; k < 1000; ++k, ++i) {
            block += std::to_string(i) + ",customer " + std::to_string(next() % 100000) + "," +
                     std::to_string(next() % 100000) + ".00,";
            // The two longer comments hold one and two newlines inside their quotes, so 1000 rows
            // contain about 1750 newlines, and a count of newlines is not a count of rows. The
            // default case is an empty quoted field, whose two adjacent quotes open and close it
            // and are not an escaped quote.
            switch (next() % 4) {
            case 0:
                block += "paid on time";
                break;
            case 1:
                block += "\"Delivered to the back door.\nCustomer asked, twice, for a receipt.\"";
                break;
            case 2:
                block += "\"Note: \"\"fragile\"\"\r\n\r\nHandle with care\"";
                break;
            default:
                block += "\"\"";
                break;
            }
            block += '\n';
        }
        out << block;
        written += block.size();
    }
    return static_cast<bool>(out);
}

void csv_partition(benchmark::State& state, uint32_t mode) {
    // Room for one range per requested part; the capacity passed below is this vector's size, so
    // the two change together.
    std::vector<ByteRange> out(64);
    size_t count = 0;
    for (auto _ : state) {
        if (tavrik_plan_partition_ranges_csv(g_path.c_str(), 64, '"', ',', mode, 1 * MiB,
                                             out.data(), out.size(), &count) != 0) {
            state.SkipWithError(tavrik_last_error());
            break;
        }
    }
    set_bytes(state);
    state.counters["parts"] = static_cast<double>(count);
}

// glibc's memchr over the same bytes (mapped and cached), counting newlines: the speed of
// looking at every byte once, without quotes.
void memchr_count(benchmark::State& state) {
    auto map = tavrik::MmapFile::open(g_path.c_str());
    if (!map) {
        state.SkipWithError("open failed");
        return;
    }
    const auto* p = reinterpret_cast<const char*>(map->ptr());
    const size_t n = map->len();
    // Summing the touched bytes and handing over the sum keeps the compiler from removing the
    // warm-up loop.
    size_t pages = 0;
    for (size_t at = 0; at < n; at += 4096) // fault the pages in before timing
        pages += static_cast<unsigned char>(p[at]);
    benchmark::DoNotOptimize(pages);
    for (auto _ : state) {
        size_t lines = 0;
        // The search length shrinks as q advances, and the step past each hit avoids finding the
        // same newline again. If the last byte is a newline, q reaches the end, the length is 0
        // and memchr returns null.
        for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', n - (q - p))));
             ++q)
            ++lines;
        benchmark::DoNotOptimize(lines);
    }
    set_bytes(state);
}

int csv_mode(const std::string& dir, uint64_t bytes, int argc, char** argv) {
    g_path = dir + "/export.csv";
    if (!write_csv_file(g_path, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", g_path.c_str());
        return 1;
    }
    // Real time is needed here because wc runs in a child process, whose work doesn't appear in
    // this process's CPU time.
    auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    reg("csv/partition64_mmap", [](benchmark::State& s) { csv_partition(s, TAVRIK_SOURCE_MMAP); });
    reg("csv/partition64_pread",
        [](benchmark::State& s) { csv_partition(s, TAVRIK_SOURCE_PREAD); });
    reg("csv/wc_l", wc_l);
    reg("csv/memchr_count", memchr_count);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(g_path.c_str());
    return 0;
}

// The key includes its colon and must start the line. strtol skips the padding and stops at the
// unit, so "VmHWM:   5120 kB" gives 5120. A key that isn't found gives -1.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

int rss_mode(const std::string& what) {
    // Read before any scan, so that the later reading can be set against it.
    const long base_anon = status_kib("RssAnon:");
    size_t chunks = 0;
    long anon_with_table = 0;
    auto scan = [&](auto f) {
        CEngineHandle* h = tavrik_open(g_path.c_str());
        if (h == nullptr) return false;
        chunks = f(h);
        // This reading must come before tavrik_free, while the handle and whatever it holds are
        // still alive.
        anon_with_table = status_kib("RssAnon:");
        tavrik_free(h);
        return true;
    };
    bool ok = true;
    if (what == "chunks64M") {
        ok = scan([](CEngineHandle* h) { return tavrik_scan_chunks(h, 64 * MiB); });
    } else if (what == "every_record") {
        ok = scan([](CEngineHandle* h) { return tavrik_scan_chunks(h, 0); });
    } else if (what == "partition1024") {
        ok = scan([](CEngineHandle* h) { return tavrik_partition_records(h, 1024, '\n'); });
    } else if (what.rfind("plan_", 0) == 0) {
        // Names other than the first two that begin with plan_ get mode 2.
        const uint32_t mode = what == "plan_mmap" ? 0 : what == "plan_windowed" ? 1 : 2;
        std::vector<ByteRange> out(1024);
        ok = tavrik_plan_partition_ranges(g_path.c_str(), 1024,
                                          reinterpret_cast<const uint8_t*>("\n"), 1, mode, 1 * MiB,
                                          out.data(), out.size(), &chunks) == 0;
        anon_with_table = status_kib("RssAnon:");
    } else {
        std::fprintf(stderr, "unknown: %s\n", what.c_str());
        return 2;
    }
    if (!ok) {
        std::printf("%s failed: %s\n", what.c_str(), tavrik_last_error());
        return 1;
    }
    // VmHWM is the peak over the whole life of the process and never falls. That is why one
    // process runs just one WHAT: a second scan would inherit the peak of the first.
    std::printf("%s chunks=%zu peak_kib=%ld anon_before_kib=%ld anon_with_table_kib=%ld\n",
                what.c_str(), chunks, status_kib("VmHWM:"), base_anon, anon_with_table);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "rss") {
        g_path = argv[3];
        return rss_mode(argv[2]);
    }
    if (argc >= 4 && std::string(argv[1]) == "csv") {
        const std::string dir = argv[2];
        const uint64_t bytes = std::strtoull(argv[3], nullptr, 10);
        // Moves the program name to just before the remaining flags, as the benchmark library
        // expects it in the first slot. With "bench_scan csv DIR 1000 --flag", argc 5 becomes 2
        // and the library sees "bench_scan --flag". BYTES has to be parsed first, since its slot
        // is overwritten.
        argv[3] = argv[0];
        return csv_mode(dir, bytes, argc - 3, argv + 3);
    }
    if (argc >= 3 && std::string(argv[1]) == "long-delimiter") {
        const std::string dir = argv[2];
        // The same shift with one argument fewer: the program name replaces DIR, which has already
        // been copied.
        argv[2] = argv[0];
        return long_delimiter_mode(dir, argc - 2, argv + 2);
    }
    // Only the default set of benchmarks needs the variable; the modes above take or create their
    // own file and have returned by now.
    const char* path = std::getenv("TAVRIK_BENCH_FILE");
    if (path == nullptr) {
        std::fprintf(stderr, "set TAVRIK_BENCH_FILE to a file of records\n");
        return 2;
    }
    g_path = path;
    auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    reg("e2e/read_once", read_once);
    reg("e2e/wc_l", wc_l);
    reg("e2e/chunks_64MiB", chunks_64mib);
    reg("e2e/chunks_every_record", chunks_every_record);
    reg("e2e/partition_1024", partition_1024);
    reg("e2e/plan_mmap", [](benchmark::State& s) { plan(s, TAVRIK_SOURCE_MMAP); });
    reg("e2e/plan_windowed", [](benchmark::State& s) { plan(s, TAVRIK_SOURCE_WINDOWED); });
    reg("e2e/plan_pread", [](benchmark::State& s) { plan(s, TAVRIK_SOURCE_PREAD); });
    // These three differ only in the advice given before the scan, so differences between them
    // come from how the pages are brought in.
    reg("advice/every_record/none", [](benchmark::State& s) { mapped_every_record(s, -1); });
    reg("advice/every_record/willneed",
        [](benchmark::State& s) { mapped_every_record(s, MADV_WILLNEED); });
    reg("advice/every_record/populate",
        [](benchmark::State& s) { mapped_every_record(s, kPopulateRead); });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
