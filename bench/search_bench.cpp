// Byte and pattern search against glibc memchr and memmem, on the same buffers in the same
// process. Names: byte/<impl>/<bytes>, pattern/<impl>/<needle>/<bytes>, worst/<case>/<m>;
// pattern/memchr/<bytes> is memchr over the pattern searches' text, for a byte it lacks, and
// paired/<needle>/<bytes> alternates that memchr pass with a pattern search pass and reports the
// median of their per-pair speed ratios (counter vs_memchr), which a busy machine disturbs far
// less than a ratio of two separately measured medians.
//
// bench_search --write_text=PATH writes that text (the largest size; smaller sizes are its
// prefixes) to PATH, prints the needles as "name hex" lines and exits, so that a peer in
// another language can search the same bytes for the same needles (bench/peer-memmem).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/byte_rank.h"
#include "scanner/byte_search.h"
#include "scanner/search_kernels.h"

namespace {

using tavrik::Bytes;
using tavrik::SearchKernel;

constexpr size_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// One 64-byte-aligned buffer of the largest size, filled with a byte that is never searched for.
const uint8_t* plain_buffer(size_t n) {
    static std::vector<uint8_t> store;
    if (store.size() < n + 64) {
        store.assign(n + 64, 'x');
    }
    const auto addr = reinterpret_cast<uintptr_t>(store.data());
    return store.data() + ((64 - addr % 64) % 64);
}

constexpr size_t kTextSizes[] = {256 * KiB, 64 * MiB, 1 * GiB};
constexpr size_t kTextBytes = 1 * GiB;

// Printable ASCII with a newline every 40 to 120 bytes, 64-byte aligned, generated once at the
// largest size; each benchmark searches a prefix.
const uint8_t* text() {
    static std::vector<uint8_t> store;
    if (store.empty()) {
        store.assign(kTextBytes + 64, 0);
        uint8_t* t = store.data() + ((64 - reinterpret_cast<uintptr_t>(store.data()) % 64) % 64);
        std::mt19937_64 rng(42);
        size_t next_nl = 40 + rng() % 81;
        for (size_t i = 0; i < kTextBytes; ++i) {
            if (i == next_nl) {
                t[i] = '\n';
                next_nl = i + 40 + rng() % 81;
            } else {
                t[i] = static_cast<uint8_t>(0x20 + rng() % 95);
            }
        }
    }
    return store.data() + ((64 - reinterpret_cast<uintptr_t>(store.data()) % 64) % 64);
}

std::vector<std::pair<std::string, std::string>> needles() {
    std::string needle64;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 64; ++i)
        needle64 += static_cast<char>(0x20 + rng() % 95);
    return {{"nn", "\n\n"}, {"rn", "\r\n"}, {"word8", "tavrik!?"}, {"needle64", needle64}};
}

// Calls go through pointers the compiler cannot see through, for us and for glibc alike.
using MemchrFn = const void* (*)(const void*, int, size_t);
using FindByteFn = size_t (*)(Bytes, uint8_t) noexcept;
using MemmemFn = void* (*)(const void*, size_t, const void*, size_t);
using FindPatternFn = size_t (*)(Bytes, Bytes) noexcept;
MemchrFn volatile g_memchr = static_cast<MemchrFn>(std::memchr);
FindByteFn volatile g_find_byte = tavrik::find_byte_in_slice;
MemmemFn volatile g_memmem = memmem;
FindPatternFn volatile g_find_pattern = tavrik::find_pattern_in_slice;

// memchr over the text for a byte it lacks: the speed of one pass over the same bytes.
void text_memchr(benchmark::State& state, size_t n) {
    const uint8_t* t = text();
    const MemchrFn f = g_memchr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(t, '\r', n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void byte_glibc(benchmark::State& state, size_t n) {
    const uint8_t* p = plain_buffer(n);
    const MemchrFn f = g_memchr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(p, '\n', n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void byte_tavrik(benchmark::State& state, SearchKernel k, size_t n) {
    if (!tavrik::testing::supported(k)) {
        state.SkipWithError("kernel not supported");
        return;
    }
    tavrik::testing::force_search_kernel(k);
    const uint8_t* p = plain_buffer(n);
    const FindByteFn f = g_find_byte;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(Bytes(p, n), '\n'));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    tavrik::testing::force_search_kernel(tavrik::testing::best_search_kernel());
}

void pattern_glibc(benchmark::State& state, std::string needle, size_t n) {
    const uint8_t* t = text();
    const MemmemFn f = g_memmem;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(t, n, needle.data(), needle.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void pattern_tavrik(benchmark::State& state, std::string needle, size_t n) {
    const uint8_t* t = text();
    const FindPatternFn f = g_find_pattern;
    const Bytes pat(reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(Bytes(t, n), pat));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One memchr pass and one pattern search pass over the same bytes per iteration, in alternating
// order so that neither always finds the other's lines in the cache.
void paired(benchmark::State& state, std::string needle, size_t n) {
    const uint8_t* t = text();
    const MemchrFn mc = g_memchr;
    const FindPatternFn f = g_find_pattern;
    const Bytes pat(reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
    std::vector<double> ratios, rates;
    bool memchr_first = true;
    for (auto _ : state) {
        double t_memchr = 0, t_pattern = 0;
        for (int k = 0; k < 2; ++k) {
            const double t0 = thread_seconds();
            if ((k == 0) == memchr_first) {
                benchmark::DoNotOptimize(mc(t, '\r', n));
                t_memchr = thread_seconds() - t0;
            } else {
                benchmark::DoNotOptimize(f(Bytes(t, n), pat));
                t_pattern = thread_seconds() - t0;
            }
            benchmark::ClobberMemory();
        }
        memchr_first = !memchr_first;
        ratios.push_back(t_memchr / t_pattern);
        rates.push_back(static_cast<double>(n) / t_pattern);
    }
    state.counters["vs_memchr"] = median(ratios);
    state.counters["pattern_bytes_per_second"] = median(rates);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * n));
}

// The rarest byte by the search's own frequency table, and the next rarest.
uint8_t rank_order(unsigned nth) {
    for (unsigned b = 0; b < 256; ++b)
        if (tavrik::detail::byte_rank(static_cast<uint8_t>(b)) == nth)
            return static_cast<uint8_t>(b);
    return 0;
}

struct WorstCase {
    std::string name;
    std::string (*hay_unit)();
    std::string (*needle)(size_t m);
};

std::string a_unit() {
    return "a";
}
std::string ab_unit() {
    return "ab";
}
std::string rare_unit() {
    return std::string(1, static_cast<char>(rank_order(0)));
}

// a^(m-1) b
std::string needle_last(size_t m) {
    return std::string(m - 1, 'a') + "b";
}
// a^k b a^k (one byte fewer of the trailing run when m is even)
std::string needle_mid(size_t m) {
    std::string s(m, 'a');
    s[m / 2] = 'b';
    return s;
}
// the same on runs of the rarest byte, with the next rarest in the middle
std::string needle_rare_mid(size_t m) {
    std::string s(m, static_cast<char>(rank_order(0)));
    s[m / 2] = static_cast<char>(rank_order(1));
    return s;
}
// (ab)^k b, or (ab)^k b b for even m
std::string needle_period(size_t m) {
    std::string s;
    while (s.size() + 2 < m)
        s += "ab";
    s += s.size() + 1 == m ? "b" : "bb";
    return s.substr(0, m);
}

const std::vector<uint8_t>& worst_haystack(const std::string& unit, size_t n) {
    static std::map<std::string, std::vector<uint8_t>> cache;
    auto& h = cache[unit];
    if (h.empty()) {
        h.resize(n);
        for (size_t i = 0; i < n; ++i)
            h[i] = static_cast<uint8_t>(unit[i % unit.size()]);
    }
    return h;
}

void worst(benchmark::State& state, const WorstCase& c, size_t m) {
    constexpr size_t n = 64 * MiB;
    const auto& h = worst_haystack(c.hay_unit(), n);
    const std::string needle = c.needle(m);
    const FindPatternFn f = g_find_pattern;
    const Bytes pat(reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
    size_t found = 0;
    for (auto _ : state) {
        found = f(Bytes(h.data(), n), pat);
        benchmark::DoNotOptimize(found);
    }
    if (found != tavrik::npos) state.SkipWithError("needle unexpectedly found");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void register_all() {
    const std::pair<const char*, SearchKernel> kernels[] = {{"word", SearchKernel::word},
                                                            {"sse2", SearchKernel::sse2},
                                                            {"avx2", SearchKernel::avx2},
                                                            {"avx512", SearchKernel::avx512}};
    const SearchKernel best = tavrik::testing::best_search_kernel();
    for (size_t n : {size_t{64}, 4 * KiB, 256 * KiB, 64 * MiB, 1 * GiB}) {
        const std::string sz = std::to_string(n);
        benchmark::RegisterBenchmark(("byte/glibc/" + sz).c_str(), byte_glibc, n);
        benchmark::RegisterBenchmark(("byte/tavrik/" + sz).c_str(), byte_tavrik, best, n);
        for (const auto& [name, k] : kernels)
            benchmark::RegisterBenchmark(("byte/" + std::string(name) + "/" + sz).c_str(),
                                         byte_tavrik, k, n);
    }
    for (size_t n : kTextSizes) {
        const std::string sz = std::to_string(n);
        benchmark::RegisterBenchmark(("pattern/memchr/" + sz).c_str(), text_memchr, n);
        for (const auto& [name, needle] : needles()) {
            // glibc memmem runs at about 1 GB/s on the short needles; 1 GiB would add little.
            if (n < GiB)
                benchmark::RegisterBenchmark(("pattern/glibc/" + name + "/" + sz).c_str(),
                                             pattern_glibc, needle, n);
            benchmark::RegisterBenchmark(("pattern/tavrik/" + name + "/" + sz).c_str(),
                                         pattern_tavrik, needle, n);
            if (n >= 64 * MiB)
                benchmark::RegisterBenchmark(("paired/" + name + "/" + sz).c_str(), paired, needle,
                                             n)
                    ->Iterations(n >= GiB ? 15 : 41);
        }
    }
    static const WorstCase cases[] = {{"a_last", a_unit, needle_last},
                                      {"a_mid", a_unit, needle_mid},
                                      {"rare_mid", rare_unit, needle_rare_mid},
                                      {"ab_period", ab_unit, needle_period}};
    for (const WorstCase& c : cases)
        for (size_t m : {2, 8, 32, 33, 64, 256, 257, 1024, 4096})
            benchmark::RegisterBenchmark(("worst/" + c.name + "/" + std::to_string(m)).c_str(),
                                         worst, c, m);
}

int write_text(const char* path) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(text(), 1, kTextBytes, f) != kTextBytes ||
        std::fclose(f) != 0) {
        std::perror(path);
        return 1;
    }
    for (const auto& [name, needle] : needles()) {
        std::printf("%s ", name.c_str());
        for (char c : needle)
            std::printf("%02x", static_cast<unsigned>(static_cast<uint8_t>(c)));
        std::printf("\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    constexpr std::string_view flag = "--write_text=";
    if (argc == 2 && std::string_view(argv[1]).starts_with(flag))
        return write_text(argv[1] + flag.size());
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
