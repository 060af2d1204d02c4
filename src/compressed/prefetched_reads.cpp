#include "compressed/prefetched_reads.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/thread_runner.h"
#include "compressed/decompressed_source.h"
#include "scanner/partition_boundaries.h"
#include "source/planner.h"

namespace tavrik {
namespace {

constexpr uint64_t kMaxPrefetchBytes = 64u << 20;

// Reads runs [first, last) of `reads` one after another on one decompressed source, stopping at
// the first failure.
void read_runs(const CompressedIndex& index, const ByteSource& compressed,
               const std::vector<ByteRange>& reads, size_t first, size_t last,
               std::vector<std::optional<std::vector<uint8_t>>>& out) {
    const DecompressedSource source(index, compressed);
    for (size_t i = first; i < last; ++i) {
        std::vector<uint8_t> bytes(reads[i].end - reads[i].start);
        if (!read_fully(source, reads[i].start, std::span<uint8_t>(bytes))) return;
        out[i] = std::move(bytes);
    }
}

} // namespace

Result<uint64_t, IoError> PrefetchedSource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
    auto after = std::upper_bound(stretches_.begin(), stretches_.end(), offset,
                                  [](uint64_t o, const Stretch& s) { return o < s.begin; });
    if (after != stretches_.begin() && !buf.empty()) {
        const Stretch& s = *(after - 1);
        const uint64_t at = offset - s.begin;
        if (at <= s.bytes.size() && buf.size() <= s.bytes.size() - at) {
            std::memcpy(buf.data(), s.bytes.data() + at, buf.size());
            return uint64_t{buf.size()};
        }
    }
    return inner_->read_at(offset, buf);
}

std::vector<Stretch> prefetch_first_reads(const CompressedIndex& index,
                                          const ByteSource& compressed, uint64_t count, uint64_t m,
                                          uint64_t scan_buffer_bytes, unsigned threads) {
    const uint64_t total = index.decompressed_size;
    if (threads < 2 || count < 2 || total == 0 || m == 0) return {};
    // The targets of partition_cuts, and what the planner reads first at each.
    const uint64_t n = std::min(count, total);
    std::vector<ByteRange> reads;
    uint64_t bytes = 0;
    for (uint64_t i = 1; i < n; ++i) {
        const ByteRange r =
            planner_first_read(total, m, partition_target(i, total, n), scan_buffer_bytes);
        if (r.end == r.start || (!reads.empty() && r.start < reads.back().end)) continue;
        bytes += r.end - r.start;
        if (bytes > kMaxPrefetchBytes) return {};
        reads.push_back(r);
    }
    // A run: reads that one decoder goes through without starting again (no start point lies
    // between one read's end and the next read).
    std::vector<size_t> run_starts;
    for (size_t i = 0; i < reads.size(); ++i)
        if (i == 0 || index.point_before(reads[i].start).decompressed_offset > reads[i - 1].end)
            run_starts.push_back(i);
    if (run_starts.size() < 2) return {};
    const size_t parts = std::min<size_t>(threads, run_starts.size());
    run_starts.push_back(reads.size());
    std::vector<std::optional<std::vector<uint8_t>>> got(reads.size());
    run_on_threads(parts, [&](size_t k) {
        // Thread k takes an even share of the runs.
        const size_t runs = run_starts.size() - 1;
        const size_t first = run_starts[runs * k / parts];
        const size_t last = run_starts[runs * (k + 1) / parts];
        try {
            read_runs(index, compressed, reads, first, last, got);
        } catch (...) {
            // What could not be read ahead is read by the planner.
        }
    });
    std::vector<Stretch> stretches;
    for (size_t i = 0; i < reads.size(); ++i)
        if (got[i]) stretches.push_back(Stretch{reads[i].start, std::move(*got[i])});
    return stretches;
}

} // namespace tavrik
