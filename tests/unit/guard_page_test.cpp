// No search kernel reads outside its slice: slices are placed flush against PROT_NONE pages, so
// a read of even one byte beyond either end kills the test with SIGSEGV.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scanner/byte_search.h"
#include "scanner/search_kernels.h"
#include "support/search_kernel_param.h"

namespace {

using tavrik::Bytes;
using tavrik::npos;

// One readable page between two inaccessible ones.
class GuardedPage {
  public:
    GuardedPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0)
            throw std::runtime_error("mprotect failed");
    }
    ~GuardedPage() { munmap(base_, 3 * page_); }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    uint8_t* begin() const { return base_ + page_; }
    uint8_t* end() const { return base_ + 2 * page_; }
    size_t size() const { return page_; }

  private:
    uint8_t* base_ = nullptr;
    size_t page_ = 0;
};

using GuardPage = tavrik::test::PerKernel;

// Slices of 0..300 bytes ending at the upper guard (their starts take every alignment) and
// starting at the lower guard, with the byte absent and at every position.
TEST_P(GuardPage, ByteSearchStaysInsideTheSlice) {
    GuardedPage g;
    std::memset(g.begin(), 'x', g.size());
    for (size_t n = 0; n <= 300; ++n) {
        for (uint8_t* p : {g.end() - n, g.begin()}) {
            ASSERT_EQ(tavrik::find_byte_in_slice(Bytes(p, n), '\n'), npos) << n;
            for (size_t at = 0; at < n; ++at) {
                p[at] = '\n';
                ASSERT_EQ(tavrik::find_byte_in_slice(Bytes(p, n), '\n'), at) << n;
                p[at] = 'x';
            }
        }
    }
}

// The same for patterns, including a partial occurrence cut off by the guard and periodic
// haystacks that send the search to its fallback near the end of the page.
TEST_P(GuardPage, PatternSearchStaysInsideTheSlice) {
    GuardedPage g;
    for (const std::string& pat : {std::string("\r\n"), std::string("abc"), std::string(33, 'q'),
                                   std::string(63, 'a') + "b"}) {
        const size_t m = pat.size();
        auto search = [&](const uint8_t* p, size_t n) {
            return tavrik::find_pattern_in_slice(
                Bytes(p, n), Bytes(reinterpret_cast<const uint8_t*>(pat.data()), m));
        };
        for (size_t n = 0; n <= 300; ++n) {
            for (uint8_t* p : {g.end() - n, g.begin()}) {
                std::memset(p, 'a', n);
                ASSERT_EQ(search(p, n), pat == std::string(n, 'a') ? 0 : npos);
                // A prefix of the pattern running into the end of the slice.
                for (size_t k = 1; k < m && k <= n; ++k) {
                    std::memcpy(p + n - k, pat.data(), k);
                    ASSERT_EQ(search(p, n), npos) << pat << " n " << n << " k " << k;
                    std::memset(p + n - k, 'a', k);
                }
                for (size_t at = 0; at + m <= n; ++at) {
                    std::memcpy(p + at, pat.data(), m);
                    const size_t got = search(p, n);
                    std::memset(p + at, 'a', m);
                    ASSERT_EQ(got, at) << pat << " n " << n;
                }
            }
        }
    }
    // Periodic text: (ab)* with a near-miss needle, which exhausts the candidate filter.
    std::string needle;
    while (needle.size() < 40)
        needle += "ab";
    needle += "b";
    for (size_t n = needle.size(); n <= g.size(); n += 97) {
        uint8_t* p = g.end() - n;
        for (size_t i = 0; i < n; ++i)
            p[i] = (i % 2 == 0) ? 'a' : 'b';
        const Bytes pat(reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
        ASSERT_EQ(tavrik::find_pattern_in_slice(Bytes(p, n), pat), npos) << n;
        std::memcpy(g.end() - needle.size(), needle.data(), needle.size());
        const size_t want = n - needle.size();
        ASSERT_EQ(tavrik::find_pattern_in_slice(Bytes(p, n), pat), want) << n;
    }
}

// The candidate filter of the forced kernel reads p[0 .. count + gap) and nothing more.
TEST_P(GuardPage, PairSearchStaysInsideItsRange) {
    GuardedPage g;
    std::memset(g.begin(), 'a', g.size());
    const auto find_pair = tavrik::detail::pair_kernel(GetParam());
    for (size_t gap : {1, 31, 32, 33, 64, 100}) {
        for (size_t count = 0; count <= 300; ++count) {
            for (uint8_t* p : {g.end() - count - gap, g.begin()}) {
                ASSERT_EQ(find_pair(p, count, gap, 'a', 'b'), npos) << gap << " " << count;
                if (count == 0) continue;
                p[count - 1 + gap] = 'b';
                ASSERT_EQ(find_pair(p, count, gap, 'a', 'b'), count - 1) << gap << " " << count;
                p[count - 1 + gap] = 'a';
            }
        }
    }
}

TAVRIK_ALL_KERNELS(GuardPage);

} // namespace
