// The streaming path. For target t the exact test reads the L bytes before t; if they are not
// the pattern, a forward scan probes from t with reads that start at 4096 bytes (or L) and
// double up to the buffer size, each overlapping the previous one by L - 1 bytes so that an
// occurrence straddling two probes is found whole in the second. Small first probes make a
// delimiter just past the target cheap; doubling crosses long records in few reads.
#include "source/planner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/internal_failure.h"
#include "scanner/byte_search.h"
#include "scanner/partition_boundaries.h"

namespace tavrik {
namespace {

constexpr uint64_t kFirstProbe = 4096;

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

class StreamingPlanner {
  public:
    StreamingPlanner(const ByteSource& source, Bytes pattern, uint64_t scan_buffer_bytes)
        : source_(source), pattern_(pattern),
          buffer_size_(std::max<uint64_t>(scan_buffer_bytes, pattern.size())),
          buffer_(new uint8_t[buffer_size_]()),
          first_probe_(
              std::min<uint64_t>(buffer_size_, std::max<uint64_t>(kFirstProbe, pattern.size()))) {}

    Result<Ranges, IoError> run(uint64_t total, uint64_t count) {
        const uint64_t n = std::min(count, total);
        std::vector<uint64_t> boundaries;
        uint64_t prev = 0;
        for (uint64_t i = 1; i < n; ++i) {
            const uint64_t t = partition_target(i, total, n);
            if (t <= prev) continue;
            auto exact = ends_at(t);
            if (!exact) return unexpected(std::move(exact.error()));
            if (exact.value()) {
                boundaries.push_back(t);
                prev = t;
                continue;
            }
            auto found = scan_forward(t);
            if (!found) return unexpected(std::move(found.error()));
            if (!found.value()) {
                boundaries.push_back(total);
                break;
            }
            prev = std::min(*found.value(), total);
            boundaries.push_back(prev);
        }
        return ranges_from_boundaries(total, boundaries);
    }

  private:
    // Reads up to want bytes from offset o into the start of the buffer, asking again after
    // short reads; fewer than want come back only when a read returned 0.
    Result<uint64_t, IoError> fill(uint64_t o, uint64_t want) {
        uint64_t filled = 0;
        while (filled < want) {
            const std::span<uint8_t> dest(buffer_.get() + filled, want - filled);
            auto got = source_.read_at(o + filled, dest);
            if (!got) return unexpected(std::move(got.error()));
            if (got.value() > dest.size()) fail_internal("byte source read past its buffer");
            if (got.value() == 0) break;
            filled += got.value();
        }
        return filled;
    }

    // Whether an occurrence of the pattern ends exactly at t.
    Result<bool, IoError> ends_at(uint64_t t) {
        const uint64_t m = pattern_.size();
        if (t < m) return false;
        auto got = fill(t - m, m);
        if (!got) return unexpected(std::move(got.error()));
        return got.value() == m && std::memcmp(buffer_.get(), pattern_.data(), m) == 0;
    }

    // The end of the first occurrence that starts at or after t, or none at end of data.
    Result<std::optional<uint64_t>, IoError> scan_forward(uint64_t t) {
        const uint64_t m = pattern_.size();
        const uint64_t cur = source_.len();
        if (cur <= t) return std::optional<uint64_t>();
        uint64_t pos = t;
        uint64_t probe = first_probe_;
        for (;;) {
            auto got = fill(pos, std::min(cur - pos, probe));
            if (!got) return unexpected(std::move(got.error()));
            const uint64_t filled = got.value();
            if (filled == 0) return std::optional<uint64_t>();
            const size_t k = find_pattern_in_slice(Bytes(buffer_.get(), filled), pattern_);
            if (k != npos)
                return std::optional<uint64_t>(saturating_add(pos, saturating_add(k, m)));
            if (saturating_add(pos, filled) >= cur) return std::optional<uint64_t>();
            const uint64_t fresh = filled > m - 1 ? filled - (m - 1) : 0;
            pos = saturating_add(pos, std::max<uint64_t>(1, fresh));
            if (probe < buffer_size_) probe = std::min<uint64_t>(2 * probe, buffer_size_);
            if (pos >= cur) return std::optional<uint64_t>();
        }
    }

    const ByteSource& source_;
    const Bytes pattern_;
    const uint64_t buffer_size_;
    const std::unique_ptr<uint8_t[]> buffer_; // zero-filled, allocated once per call
    const uint64_t first_probe_;
};

} // namespace

Result<Ranges, IoError> plan_partition_boundaries(const ByteSource& source, uint64_t count,
                                                  Bytes pattern, uint64_t scan_buffer_bytes) {
    if (pattern.empty()) fail_internal("delimiter must not be empty");
    if (const std::optional<Bytes> whole = source.as_slice())
        return find_partition_boundaries_pattern(*whole, count, pattern);
    const uint64_t total = source.len();
    if (count == 0 || total == 0) return Ranges{};
    if (count == 1) return Ranges{{0, total}};
    return StreamingPlanner(source, pattern, scan_buffer_bytes).run(total, count);
}

} // namespace tavrik
