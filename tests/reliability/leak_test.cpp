// Resource accounting over long mixed call sequences, and the real address-space failure of a
// whole-file mapping and of a window mapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mmap/windowed_mmap_file.h"

#include "reliability_support.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {
namespace {

// One call of a random mix of everything a host does: opens that succeed and fail, every scan
// and partition form with good and bad arguments, chunk access, planning in every mode with good
// and bad arguments and too small an array, and frees.
class Mixer {
  public:
    Mixer(const TempDir& dir, uint64_t seed) : rng_(seed) {
        data_ = dir.write("data.csv", random_bytes(rng_, 20000, "abc,\n\r"));
        empty_ = dir.write("empty.csv", "");
        missing_ = dir.path() + "/missing.csv";
    }
    ~Mixer() {
        for (CEngineHandle* h : handles_)
            tavrik_free(h);
    }

    void call() {
        static const uint8_t crlf[] = {'\r', '\n'};
        CEngineHandle* h = handles_.empty() ? nullptr : handles_[pick(handles_.size())];
        switch (pick(14)) {
        case 0:
        case 1:
            if (handles_.size() < 8) {
                const std::string& path = pick(4) == 0 ? empty_ : data_;
                if (CEngineHandle* opened = tavrik_open(path.c_str())) handles_.push_back(opened);
            }
            break;
        case 2:
            (void)tavrik_open(pick(2) == 0 ? missing_.c_str() : nullptr);
            break;
        case 3:
            if (!handles_.empty()) {
                const size_t i = pick(handles_.size());
                tavrik_free(handles_[i]);
                handles_.erase(handles_.begin() + static_cast<long>(i));
            }
            break;
        case 4:
            (void)tavrik_scan_chunks(h, pick(3000));
            break;
        case 5:
            (void)tavrik_scan_chunks_ex(h, pick(100), static_cast<uint8_t>(pick(256)));
            break;
        case 6:
            (void)tavrik_scan_chunks_pattern(h, pick(500), pick(5) == 0 ? nullptr : crlf, pick(3));
            break;
        case 7:
            (void)tavrik_partition_records(h, pick(40), '\n');
            break;
        case 8:
            (void)tavrik_partition_records_pattern(h, pick(40), crlf, 1 + pick(2));
            break;
        case 9:
            (void)tavrik_scan_fixed(h, pick(5000));
            break;
        case 10: {
            CChunk c{};
            (void)tavrik_get_chunk(h, pick(50), pick(10) == 0 ? nullptr : &c);
            break;
        }
        default: {
            // One call in about twenty-five plans: a streaming plan allocates and zero-fills its
            // 1 MiB buffer, which would otherwise dominate the run.
            if (pick(5) != 0) {
                (void)tavrik_scan_fixed(h, 1 + pick(100));
                break;
            }
            static const size_t windows[] = {65536, 65535, 1 << 20};
            const std::string& path = pick(6) == 0 ? missing_ : pick(6) == 0 ? empty_ : data_;
            std::vector<ByteRange> out(pick(12));
            size_t n = 0;
            (void)tavrik_plan_partition_ranges(path.c_str(), pick(20), crlf, 1 + pick(2),
                                               static_cast<uint32_t>(pick(4)), windows[pick(3)],
                                               out.empty() ? nullptr : out.data(), out.size(),
                                               pick(20) == 0 ? nullptr : &n);
            break;
        }
        }
    }

  private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    std::mt19937_64 rng_;
    std::string data_, empty_, missing_;
    std::vector<CEngineHandle*> handles_;
};

TEST(Leaks, HundredThousandMixedCallsLeaveNothingBehind) {
    TempDir dir;
    const int fds = count_open_fds();
    size_t heap_before = 0;
    {
        Mixer mix(dir, 42);
        for (int i = 0; i < 2000; ++i)
            mix.call(); // first-use allocations of the C++ runtime
    }
    heap_before = mallinfo2().uordblks;
    int peak_mappings = 0;
    {
        Mixer mix(dir, 7);
        for (int i = 0; i < 100000; ++i) {
            mix.call();
            if (i % 1000 == 0)
                peak_mappings = std::max(peak_mappings, count_mappings_of(dir.path()));
        }
    }
    std::printf("[   INFO   ] 100000 calls, up to %d mappings held; descriptors %d -> %d, "
                "mappings left %d, heap in use %+lld bytes\n",
                peak_mappings, fds, count_open_fds(), count_mappings_of(dir.path()),
                static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(heap_before));
    EXPECT_GT(peak_mappings, 0) << "the mix never held a mapping; it tests nothing";
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_mappings_of(dir.path()), 0);
    // The sanitizers keep their own heap; glibc's figure is meaningful only without them.
    if (!kSanitized) {
        EXPECT_LE(mallinfo2().uordblks, heap_before + 64 * 1024);
    }
}

// A sparse file far larger than the address space a child process is then allowed.
class AddressSpaceLimit : public ::testing::Test {
  protected:
    static constexpr uint64_t kGiB = uint64_t{1} << 30;

    void SetUp() override {
        if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
        path_ = dir_.path() + "/big.bin";
        const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(4 * kGiB)), 0);
        // Newlines right on the targets of a 4-way plan, so that planning reads almost nothing.
        for (uint64_t at : {kGiB, 2 * kGiB, 3 * kGiB})
            ASSERT_EQ(pwrite(fd, "\n", 1, static_cast<off_t>(at)), 1);
        ::close(fd);
    }

    // Caps the calling (child) process at its current address space plus headroom; returns false
    // when the limit cannot be set.
    static bool limit_address_space(uint64_t headroom) {
        std::ifstream status("/proc/self/status");
        uint64_t vm_kib = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
        const rlimit lim{vm_kib * 1024 + headroom, RLIM_INFINITY};
        return vm_kib != 0 && setrlimit(RLIMIT_AS, &lim) == 0;
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(AddressSpaceLimit, WholeFileMappingFailsCleanly) {
    const int status = run_in_child([this]() -> std::string {
        if (!limit_address_space(256 << 20)) return "cannot lower RLIMIT_AS";
        const int fds = count_open_fds();
        if (tavrik_open(path_.c_str()) != nullptr) return "a 4 GiB mapping succeeded";
        if (last_error_text() != "failed to open or map file") return "open: " + last_error_text();
        if (tavrik_last_os_error() != ENOMEM) return "open: not ENOMEM";
        const Plan p = plan(path_, 4, "\n", TAVRIK_SOURCE_MMAP);
        if (p.result != -1 ||
            last_error_text() != "range planning failed: failed to open or map file" ||
            tavrik_last_os_error() != ENOMEM)
            return "plan mode 0: " + last_error_text();
        // Positional reads need no address space for the file and still work.
        const Plan q = plan(path_, 4, "\n", TAVRIK_SOURCE_PREAD);
        if (q.result != 0 || q.ranges.size() != 4) return "plan mode 2: " + last_error_text();
        if (count_open_fds() != fds) return "descriptor leaked";
        if (count_mappings_of(path_) != 0) return "mapping leaked";
        return "";
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(AddressSpaceLimit, WindowMappingFailsCleanly) {
    const int status = run_in_child([this]() -> std::string {
        if (!limit_address_space(256 << 20)) return "cannot lower RLIMIT_AS";
        const int fds = count_open_fds();
        // A 1 GiB window cannot be mapped under the limit; a 64 KiB one can.
        const Plan big = plan(path_, 4, "\n", TAVRIK_SOURCE_WINDOWED, kGiB);
        const std::string enomem = std::string("range planning failed: ") + std::strerror(ENOMEM) +
                                   " (os error " + std::to_string(ENOMEM) + ")";
        if (big.result != -1 || last_error_text() != enomem)
            return "big window: " + std::to_string(big.result) + " " + last_error_text();
        const Plan small = plan(path_, 4, "\n", TAVRIK_SOURCE_WINDOWED, 65536);
        if (small.result != 0 || small.ranges.size() != 4)
            return "small window: " + last_error_text();
        if (count_open_fds() != fds) return "descriptor leaked";
        if (count_mappings_of(path_) != 0) return "mapping leaked";
        return "";
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A view that cannot be mapped leaves the previous one installed and usable.
TEST_F(AddressSpaceLimit, FailedViewKeepsThePreviousOne) {
    const int status = run_in_child([this]() -> std::string {
        const int fds = count_open_fds();
        {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            WindowedMmapFile file(UniqueFd(fd), 4 * kGiB, kGiB);
            uint8_t buf[16];
            auto first = file.read_at(kGiB, std::span<uint8_t>(buf, 16));
            if (!first || first.value() != 16 || buf[0] != '\n') return "first view";
            // Below what is mapped already: no new view of 1 GiB fits any more.
            if (!limit_address_space(0)) return "cannot lower RLIMIT_AS";
            auto far = file.read_at(3 * kGiB, std::span<uint8_t>(buf, 16));
            if (far || far.error().os_error() != ENOMEM) return "far read did not fail";
            auto near = file.read_at(kGiB + 1000, std::span<uint8_t>(buf, 16));
            if (!near || near.value() != 16) return "read inside the old view failed";
        }
        if (count_open_fds() != fds) return "descriptor leaked";
        if (count_mappings_of(path_) != 0) return "mapping leaked";
        return "";
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
} // namespace tavrik::test
