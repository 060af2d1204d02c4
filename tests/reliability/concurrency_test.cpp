// Calls from many threads at once. scripts/test runs these under ThreadSanitizer (they are the
// tests that `-R Concurren` selects), where any unsynchronised access fails them; in the other
// builds they still check that every thread gets its own, correct answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "mmap/windowed_mmap_file.h"

#include "reliability_support.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

constexpr int kThreads = 8;

// Runs body(thread index) on kThreads threads released together.
void on_threads(const std::function<void(int)>& body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            body(t);
        });
    go = true;
    for (auto& th : threads)
        th.join();
}

class Concurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        std::mt19937_64 rng(5);
        contents_ = random_bytes(rng, 300000, "abcdefgh,;\n");
        path_ = dir_.write("data.csv", contents_);
    }
    TempDir dir_;
    std::string contents_;
    std::string path_;
};

// Each thread fails in its own way 2000 times, with successes in between, and must only ever
// read its own message (or none after a success).
TEST_F(Concurrency, ErrorMessagesStayOnTheirThread) {
    CEngineHandle* shared = tavrik_open(path_.c_str());
    ASSERT_NE(shared, nullptr);
    ASSERT_GT(tavrik_scan_fixed(shared, 1000), 0u);
    static const uint8_t nl = '\n';
    struct Failure {
        std::function<bool()> call; // true when the call returned its failure value
        const char* message;
    };
    const std::vector<Failure> failures = {
        {[] { return tavrik_open(nullptr) == nullptr; }, "path is null"},
        {[] { return tavrik_open("/nonexistent/x") == nullptr; }, "failed to open or map file"},
        {[] { return tavrik_scan_chunks(nullptr, 1) == 0; }, "handle is null"},
        {[&] { return tavrik_get_chunk(shared, 0, nullptr) == -1; }, "out_chunk is null"},
        {[&] {
             CChunk c{};
             return tavrik_get_chunk(shared, 1u << 30, &c) == -1;
         },
         "chunk index out of bounds"},
        {[&] { return tavrik_partition_records_pattern(shared, 3, nullptr, 2) == 0; },
         "delimiter is null"},
        {[&] { return tavrik_scan_chunks_pattern(shared, 1, &nl, size_t{1} << 63) == 0; },
         "delimiter_len exceeds supported range"},
        {[&] { return tavrik_partition_records(shared, 0, '\n') == 0; },
         "requested_partitions must be > 0"},
    };
    ASSERT_EQ(failures.size(), static_cast<size_t>(kThreads));
    std::atomic<int> wrong{0};
    on_threads([&](int t) {
        const Failure& f = failures[static_cast<size_t>(t) % failures.size()];
        for (int i = 0; i < 2000; ++i) {
            if (!f.call() || last_error_text() != f.message) ++wrong;
            if (i % 16 == 0) {
                CChunk c{};
                if (tavrik_get_chunk(shared, static_cast<size_t>(i % 300), &c) != 0 ||
                    tavrik_last_error() != nullptr)
                    ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    tavrik_free(shared);
}

// Many readers of one handle whose table does not change.
TEST_F(Concurrency, GetChunkOnOneHandle) {
    CEngineHandle* h = tavrik_open(path_.c_str());
    ASSERT_NE(h, nullptr);
    const size_t n = tavrik_scan_chunks(h, 997);
    ASSERT_GT(n, 100u);
    CChunk first{};
    ASSERT_EQ(tavrik_get_chunk(h, 0, &first), 0);
    std::atomic<int> wrong{0};
    on_threads([&](int t) {
        for (int round = 0; round < 20; ++round) {
            for (size_t i = 0; i < n; ++i) {
                const size_t k = (i * 7 + static_cast<size_t>(t)) % n; // a different order each
                CChunk c{};
                if (tavrik_get_chunk(h, k, &c) != 0 || tavrik_last_error() != nullptr) {
                    ++wrong;
                    continue;
                }
                // Every chunk shows the file's bytes at its offset in the mapping.
                const size_t off = static_cast<size_t>(c.data - first.data);
                if (off + c.len > contents_.size() ||
                    std::memcmp(c.data, contents_.data() + off, c.len) != 0)
                    ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    tavrik_free(h);
}

// Distinct handles over one file, each with its own scans, on every thread.
TEST_F(Concurrency, DistinctHandlesOnOneFile) {
    CEngineHandle* ref = tavrik_open(path_.c_str());
    const size_t want = tavrik_partition_records(ref, 37, '\n');
    tavrik_free(ref);
    std::atomic<int> wrong{0};
    on_threads([&](int t) {
        for (int i = 0; i < 30; ++i) {
            CEngineHandle* h = tavrik_open(path_.c_str());
            if (h == nullptr) {
                ++wrong;
                continue;
            }
            if (tavrik_scan_chunks_ex(h, 100 + static_cast<size_t>(t), ';') == 0) ++wrong;
            if (tavrik_partition_records(h, 37, '\n') != want) ++wrong;
            tavrik_free(h);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

// Planning in every mode at once gives every thread the same ranges.
TEST_F(Concurrency, PlanningInEveryMode) {
    const Plan want = plan(path_, 16, "\n", TAVRIK_SOURCE_MMAP);
    ASSERT_EQ(want.result, 0);
    std::atomic<int> wrong{0};
    on_threads([&](int t) {
        for (int i = 0; i < 30; ++i) {
            const uint32_t mode = static_cast<uint32_t>(t + i) % 3;
            const Plan got = plan(path_, 16, "\n", mode, 65536);
            if (got.result != 0 || !same_ranges(got.ranges, want.ranges) ||
                tavrik_last_error() != nullptr)
                ++wrong;
            const Plan bad = plan(path_, 16, "\n", TAVRIK_SOURCE_WINDOWED, 4096);
            if (bad.result != -1 ||
                last_error_text() != "range planning failed: window_bytes must be at least 64 KiB")
                ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

// One windowed file read from every thread at once: reads in and out of the current view,
// forward and backward, so views are replaced while other threads copy.
// Quote-aware planning and partitioning split the file among the library's own threads: the
// cuts must be those of one reading, in every mode, also with an unterminated quote.
TEST_F(Concurrency, CsvCutsOnTheLibrarysThreads) {
    std::mt19937_64 rng(9);
    std::string csv = "id,note\n";
    while (csv.size() < (5u << 20)) {
        csv += std::to_string(rng() % 100000);
        csv += ',';
        switch (rng() % 4) {
        case 0:
            csv += "\"two\nlines, \"\"quoted\"\"\"\n";
            break;
        case 1:
            csv += "5\"3\n";
            break;
        default:
            csv += "plain\r\n";
            break;
        }
    }
    const std::string path = dir_.write("big.csv", csv);
    const std::string open_path = dir_.write("open.csv", csv + "1,\"never closes\n");
    auto cuts = [](const std::string& p, uint32_t mode, uint32_t threads) {
        tavrik_record_rule rule = tavrik_csv_rule('"', ',');
        rule.threads = threads;
        const tavrik_input in = tavrik_path_input(p.c_str(), mode, 1 << 20);
        std::vector<ByteRange> out(64);
        size_t n = 0;
        // Appended piece by piece: g++ 12 -O3 warns falsely (-Wrestrict) on literal + string&&.
        std::string r = std::to_string(tavrik_plan(&in, 64, &rule, out.data(), 64, &n));
        r += ':';
        if (const char* e = tavrik_last_error()) r += e;
        for (size_t i = 0; i < n; ++i) {
            r += ' ';
            r += std::to_string(out[i].end);
        }
        return r;
    };
    for (const std::string* p : {&path, &open_path}) {
        const std::string one = cuts(*p, TAVRIK_SOURCE_PREAD, 1);
        for (uint32_t mode : {0u, 1u, 2u})
            for (uint32_t threads : {0u, 2u, 4u})
                EXPECT_EQ(cuts(*p, mode, threads), one) << "mode " << mode << ", " << threads;
    }
    CEngineHandle* h = tavrik_open(path.c_str());
    ASSERT_NE(h, nullptr);
    tavrik_record_rule rule = tavrik_csv_rule('"', ',');
    const size_t n = tavrik_partition(h, 64, &rule);
    std::vector<ByteRange> single(n);
    for (size_t i = 0; i < n; ++i)
        tavrik_get_range(h, i, &single[i]);
    rule.threads = 4;
    ASSERT_EQ(tavrik_partition(h, 64, &rule), n);
    for (size_t i = 0; i < n; ++i) {
        ByteRange r{};
        tavrik_get_range(h, i, &r);
        EXPECT_EQ(r.end, single[i].end) << i;
    }
    tavrik_free(h);
}

TEST_F(Concurrency, WindowedReadAtOnOneFile) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const WindowedMmapFile file(UniqueFd(fd), contents_.size(), 65536);
    std::atomic<int> wrong{0};
    on_threads([&](int t) {
        std::mt19937_64 rng(static_cast<uint64_t>(t));
        std::vector<uint8_t> buf(100000);
        for (int i = 0; i < 200; ++i) {
            const uint64_t off = rng() % (contents_.size() + 10);
            const size_t n = static_cast<size_t>(rng() % (i % 10 == 0 ? buf.size() : 5000));
            auto got = file.read_at(off, std::span<uint8_t>(buf.data(), n));
            const uint64_t want =
                off >= contents_.size() ? 0 : std::min<uint64_t>(n, contents_.size() - off);
            if (!got || got.value() != want ||
                (want != 0 && std::memcmp(buf.data(), contents_.data() + off, want) != 0))
                ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace tavrik::test
