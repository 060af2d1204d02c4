// Chunk scans with small targets read the file through a buffer instead of touching every page
// of the mapping; the chunks must be exactly those of the mapped scan, also when reading fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>

#include "common/syscalls.h"
#include "scanner/chunk_boundaries.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::Bytes;

tavrik::Ranges scan(const std::string& path, size_t target) {
    CEngineHandle* h = tavrik_open(path.c_str());
    EXPECT_NE(h, nullptr);
    const size_t n = tavrik_scan_chunks(h, target);
    tavrik::Ranges out(n);
    const uint8_t* base = nullptr;
    for (size_t i = 0; i < n; ++i) {
        CChunk c{};
        EXPECT_EQ(tavrik_get_chunk(h, i, &c), 0);
        if (i == 0) base = c.data;
        const auto start = static_cast<uint64_t>(c.data - base);
        out[i] = {start, start + c.len};
    }
    tavrik_free(h);
    return out;
}

class ReadThroughScan : public ::testing::Test {
  protected:
    void TearDown() override { tavrik::sys::calls() = tavrik::sys::real_calls(); }
};

TEST_F(ReadThroughScan, GivesTheMappedScansChunks) {
    std::mt19937_64 rng(9);
    // Over one read buffer, so several windows are read, with long delimiter-free stretches
    // that cross window edges.
    std::string data = tavrik::test::random_bytes(rng, 3 << 20, "abcdefghijklmnopqrstuvwxyz\n");
    data.replace(1 << 20, 300000, 300000, 'x');
    tavrik::test::TempDir dir;
    const std::string path = dir.write("records", data);
    const Bytes bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    for (size_t target : {0, 1, 1000, 200000})
        EXPECT_EQ(scan(path, target), tavrik::find_chunk_boundaries(bytes, target, '\n')) << target;

    // A failing read falls back to the mapping with the same result.
    tavrik::sys::calls().pread = [](int, void*, size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(scan(path, 0), tavrik::find_chunk_boundaries(bytes, 0, '\n'));
}

} // namespace
