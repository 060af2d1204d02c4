// The streaming path. The planner sees the data through a window buffer that reads forward from
// wherever a search starts: first 4096 bytes (or the delimiter length), then twice as much on
// each extension, up to the scan buffer. An extension keeps the last L - 1 bytes already read
// (moved to the front) instead of reading them again, so every read brings new positions and a
// delimiter of any length costs linear time. Small first reads make a delimiter just past a
// target cheap; doubling crosses long records in few reads.
#include "source/planner.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/internal_failure.h"
#include "scanner/byte_search.h"
#include "scanner/partition_boundaries.h"
#include "scanner/record_cuts.h"

namespace tavrik {
namespace {

constexpr uint64_t kFirstRead = 4096;

// The Hay of record_cut over a source that cannot show its contents whole.
class SourceHay {
  public:
    SourceHay(const ByteSource& source, Bytes pattern, uint64_t scan_buffer_bytes)
        : source_(source), pattern_(pattern), total_(source.len()), m_(pattern.size()),
          step_(std::max<uint64_t>(scan_buffer_bytes, m_)),
          capacity_(std::min(step_ + (m_ - 1), total_)), buffer_(new uint8_t[capacity_]) {}

    Result<uint64_t, IoError> first_occurrence(uint64_t from, uint64_t before) {
        if (m_ > total_ || from > total_ - m_ || before == 0) return kNoCut;
        const uint64_t last = std::min(total_ - m_, before - 1);
        if (last < from) return kNoCut;
        const uint64_t need_end = last + m_; // the bytes of every candidate
        const bool backward = before != kNoCut;
        for (uint64_t pos = from;;) {
            auto loaded = load(pos, need_end, backward);
            if (!loaded) return unexpected(std::move(loaded.error()));
            const uint64_t end = std::min(window_start_ + window_len_, need_end);
            const size_t k = find_pattern_in_slice(
                Bytes(buffer_.get() + (pos - window_start_), end - pos), pattern_);
            if (k != npos) return pos + k;
            if (end >= need_end) return kNoCut;
            pos = end - (m_ - 1); // every start before it has been tried
        }
    }

  private:
    // Makes the window hold at least min(need_end - pos, m) bytes from pos on (need_end <= len).
    Result<bool, IoError> load(uint64_t pos, uint64_t need_end, bool backward) {
        const uint64_t window_end = window_start_ + window_len_;
        const uint64_t need = std::min(need_end - pos, m_);
        if (pos >= window_start_ && pos <= window_end && window_end - pos >= need) return true;
        if (pos >= window_start_ && pos <= window_end && window_len_ != 0) {
            // Extend forward, keeping what is left of the window.
            const uint64_t keep = window_end - pos;
            std::memmove(buffer_.get(), buffer_.get() + (pos - window_start_), keep);
            window_start_ = pos;
            window_len_ = keep;
            next_read_ = std::min<uint64_t>(step_, 2 * next_read_);
            return read_more(std::max<uint64_t>(next_read_, need - keep));
        }
        // A fresh window. A step back through a chain of occurrences reads the bytes before the
        // request as well, so that the next step back usually finds them loaded.
        next_read_ = first_read_;
        uint64_t size = next_read_ + (m_ - 1);
        if (backward) size = std::max(size, need_end - pos); // at most 2 L - 2
        size = std::min({size, capacity_, total_ - pos + (backward ? pos : 0)});
        uint64_t start = pos;
        if (backward) start = need_end > size ? std::min(pos, need_end - size) : 0;
        window_start_ = start;
        window_len_ = 0;
        return read_more(size);
    }

    // Appends up to want bytes (within capacity and the data) to the window.
    Result<bool, IoError> read_more(uint64_t want) {
        const uint64_t at = window_start_ + window_len_;
        want = std::min({want, capacity_ - window_len_, total_ - at});
        auto got = read_fully(source_, at, std::span<uint8_t>(buffer_.get() + window_len_, want));
        if (!got) return unexpected(std::move(got.error()));
        const uint64_t filled = got.value();
        window_len_ += filled;
        return true;
    }

    const ByteSource& source_;
    const Bytes pattern_;
    const uint64_t total_;
    const uint64_t m_;
    const uint64_t step_;     // new positions per full read
    const uint64_t capacity_; // step_ + m - 1, or the whole data when that is less
    const std::unique_ptr<uint8_t[]> buffer_;
    uint64_t window_start_ = 0;
    uint64_t window_len_ = 0;
    // 4096 new positions first, or L when the delimiter is longer: a read that brings fewer
    // positions than the L - 1 bytes it keeps would cost more in moves than it scans.
    const uint64_t first_read_ = std::min(step_, std::max(kFirstRead, m_));
    uint64_t next_read_ = first_read_;
};

} // namespace

ByteRange planner_first_read(uint64_t total, uint64_t m, uint64_t t,
                             uint64_t scan_buffer_bytes) noexcept {
    // As record_cut starts its search and SourceHay loads a fresh forward window.
    const uint64_t pos = t >= m ? t - m : t;
    if (m == 0 || m > total || pos > total - m) return ByteRange{pos, pos};
    const uint64_t step = std::max<uint64_t>(std::max<uint64_t>(scan_buffer_bytes, 1), m);
    const uint64_t capacity = std::min(step + (m - 1), total);
    const uint64_t first = std::min(step, std::max(kFirstRead, m));
    const uint64_t size = std::min({first + (m - 1), capacity, total - pos});
    return ByteRange{pos, pos + size};
}

Result<Ranges, IoError> plan_partition_boundaries(const ByteSource& source, uint64_t count,
                                                  Bytes pattern, uint64_t scan_buffer_bytes) {
    if (pattern.empty()) fail_internal("delimiter must not be empty");
    if (const std::optional<Bytes> whole = source.as_slice())
        return find_partition_boundaries_pattern(*whole, count, pattern);
    const uint64_t total = source.len();
    if (count == 0 || total == 0) return Ranges{};
    if (count == 1) return Ranges{{0, total}};
    SourceHay hay(source, pattern, std::max<uint64_t>(scan_buffer_bytes, 1));
    // A pattern longer than the data is never found, and never read.
    const bool overlapping = pattern.size() <= total && can_overlap_itself(pattern);
    return partition_cuts(total, count, [&](uint64_t prev, uint64_t t) {
        return record_cut(hay, pattern.size(), overlapping, prev, t, true);
    });
}

} // namespace tavrik
