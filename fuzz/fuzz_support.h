// Shared pieces of the fuzz targets: an input reader, guard-paged buffers, naive reference
// implementations of the scanner and the range invariants. Everything here is deliberately
// simple and slow; it is the yardstick the library's fast paths are measured against.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_range.h"
#include "support/naive_reference.h"

namespace tavrik::fuzz {

// Prints the failed condition and aborts, so that libFuzzer (or the replay driver) keeps the
// input that caused it.
[[noreturn]] inline void check_failed(const char* cond, const char* file, int line,
                                      const std::string& detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s %s\n", file, line, cond, detail.c_str());
    std::abort();
}

#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::tavrik::fuzz::check_failed(#cond, __FILE__, __LINE__, ::std::string(__VA_ARGS__));   \
    } while (0)

inline std::string describe(const Ranges& r) {
    std::string s = "[";
    for (const auto& x : r) {
        // Appended piece by piece: g++ -O3 warns falsely (-Wrestrict) on "(" + std::string&&.
        s += '(';
        s += std::to_string(x.start);
        s += ',';
        s += std::to_string(x.end);
        s += ')';
    }
    return s + "]";
}

// Consumes an input front to back; reads past the end yield zeros, so every input decodes.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

    bool empty() const { return n_ == 0; }
    size_t remaining() const { return n_; }

    uint8_t u8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<uint64_t>(u8()) << (8 * i);
        return v;
    }
    // A size that is small most of the time and occasionally at the edges of the 64-bit range,
    // where saturating arithmetic lives.
    uint64_t size_like() {
        const uint8_t b = u8();
        if (b < 224) return b;
        if (b < 240) return UINT64_MAX - (b - 224);
        if (b < 248) return u16();
        return u64();
    }
    // Up to n bytes (fewer when the input runs out).
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, n_);
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        n_ -= n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(n_); }

  private:
    const uint8_t* p_;
    size_t n_;
};

// Memory with an inaccessible page on each side. place_at_end() puts bytes so that their last
// byte is the last readable one; place_at_start() so that the first is the first readable one.
// Any read outside the bytes placed faults at once, even under a sanitizer that does not track
// mapped memory.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(size_t capacity) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        inner_ = (capacity + page_ - 1) / page_ * page_;
        if (inner_ == 0) inner_ = page_;
        void* p = mmap(nullptr, inner_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + page_, inner_, PROT_READ | PROT_WRITE) != 0) std::abort();
    }
    ~GuardedBuffer() { munmap(base_, inner_ + 2 * page_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    size_t capacity() const { return inner_; }

    const uint8_t* place_at_end(const uint8_t* data, size_t n) {
        uint8_t* dst = base_ + page_ + inner_ - n;
        if (n != 0) std::memcpy(dst, data, n);
        return dst;
    }
    const uint8_t* place_at_start(const uint8_t* data, size_t n, size_t shift = 0) {
        uint8_t* dst = base_ + page_ + shift;
        if (n != 0) std::memcpy(dst, data, n);
        return dst;
    }

  private:
    size_t page_ = 0;
    size_t inner_ = 0;
    uint8_t* base_ = nullptr;
};

constexpr size_t kNone = static_cast<size_t>(-1);

inline bool ends_with_at(const std::vector<uint8_t>& data, uint64_t end,
                         const std::vector<uint8_t>& pat) {
    return end >= pat.size() && end <= data.size() &&
           std::memcmp(data.data() + (end - pat.size()), pat.data(), pat.size()) == 0;
}

// The naive references of the unit tests, over the fuzzers' byte vectors.
inline std::string_view as_text(const uint8_t* p, size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}
inline std::string_view as_text(const std::vector<uint8_t>& v) {
    return as_text(v.data(), v.size());
}

inline size_t naive_find(const uint8_t* h, size_t n, const uint8_t* p, size_t m) {
    return tavrik::test::naive_find(as_text(h, n), as_text(p, m));
}

inline Ranges naive_chunks(const std::vector<uint8_t>& data, uint64_t target,
                           const std::vector<uint8_t>& pat) {
    return tavrik::test::naive_chunks(as_text(data), target, as_text(pat));
}

inline Ranges naive_partitions(const std::vector<uint8_t>& data, uint64_t count,
                               const std::vector<uint8_t>& pat) {
    return tavrik::test::naive_partitions(as_text(data), count, as_text(pat));
}

// The properties every scanner and planner result has: the ranges tile [0, len) in order, none
// is empty, every range but the last ends just after an occurrence that a left-to-right reading
// of the whole data meets (a record end, also for delimiters that overlap themselves), and there
// are at most max_ranges of them (none at all when max_ranges is 0).
inline void check_tiling(const Ranges& r, const std::vector<uint8_t>& data,
                         const std::vector<uint8_t>& pat, uint64_t max_ranges) {
    const uint64_t len = data.size();
    if (len == 0 || max_ranges == 0) {
        FUZZ_CHECK(r.empty(), describe(r));
        return;
    }
    FUZZ_CHECK(!r.empty());
    FUZZ_CHECK(r.size() <= max_ranges, describe(r));
    const std::vector<uint64_t> record_ends =
        tavrik::test::naive_record_delimiters(as_text(data), as_text(pat));
    uint64_t at = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        FUZZ_CHECK(r[i].start == at, describe(r));
        FUZZ_CHECK(r[i].end > r[i].start, describe(r));
        if (i + 1 < r.size()) {
            FUZZ_CHECK(ends_with_at(data, r[i].end, pat), describe(r));
            FUZZ_CHECK(
                std::binary_search(record_ends.begin(), record_ends.end(), r[i].end - pat.size()),
                "cut inside a record: " + describe(r));
        }
        at = r[i].end;
    }
    FUZZ_CHECK(at == len, describe(r));
}

} // namespace tavrik::fuzz
