#include "source/csv_planner.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "scanner/csv_segments.h"
#include "source/pread_source.h"

namespace tavrik {
namespace {

constexpr uint64_t kPieceBytes = 256 * 1024;

// Pieces of a multiple of 64 bytes, small enough that the scan reads each one from the core's
// own cache right after the copy.
uint64_t piece_bytes(uint64_t scan_buffer_bytes, uint64_t total) {
    const uint64_t piece = std::min<uint64_t>(scan_buffer_bytes, kPieceBytes);
    return std::min<uint64_t>(std::max<uint64_t>(piece / 64 * 64, 64), total);
}

// Reads [begin, end) of the source in order through one buffer, handing each piece to feed.
template <class Feed>
Result<bool, IoError> read_span(const ByteSource& source, uint64_t begin, uint64_t end,
                                uint64_t scan_buffer_bytes, Feed feed) {
    const uint64_t size = piece_bytes(scan_buffer_bytes, end - begin);
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
    for (uint64_t at = begin; at < end;) {
        const uint64_t want = std::min(size, end - at);
        auto got = read_fully(source, at, std::span<uint8_t>(buffer.get(), want));
        if (!got) return unexpected(std::move(got.error()));
        feed(Bytes(buffer.get(), got.value()));
        at += got.value();
    }
    return true;
}

} // namespace

Result<Ranges, IoError> plan_csv_segments(const ByteSource& source, uint64_t count,
                                          CsvDialect dialect, uint64_t scan_buffer_bytes,
                                          std::span<const uint64_t> splits) {
    const uint64_t len = source.len();
    std::vector<uint64_t> bounds{0};
    for (uint64_t s : splits)
        if (s > bounds.back() && s < len) bounds.push_back(s);
    bounds.push_back(len);
    const size_t parts = bounds.size() - 1;
    std::vector<std::unique_ptr<CsvSegmentReader>> readers;
    for (size_t k = 0; k < parts; ++k)
        readers.push_back(
            std::make_unique<CsvSegmentReader>(dialect, bounds[k], bounds[k + 1], len, count));
    std::vector<std::optional<IoError>> errors(parts);
    std::vector<std::exception_ptr> failures(parts);
    auto read = [&](size_t k) {
        try {
            auto ok = read_span(source, bounds[k], bounds[k + 1], scan_buffer_bytes,
                                [&](Bytes piece) { readers[k]->feed(piece); });
            if (!ok) errors[k] = std::move(ok.error());
        } catch (...) {
            failures[k] = std::current_exception();
        }
    };
    run_segment_reads(parts, read);
    for (size_t k = 0; k < parts; ++k) {
        if (failures[k]) std::rethrow_exception(failures[k]);
        if (errors[k]) return unexpected(std::move(*errors[k]));
    }
    std::vector<const CsvSegmentReader*> order;
    for (const auto& r : readers)
        order.push_back(r.get());
    return compose_csv_segments(order, len, count);
}

Result<Ranges, IoError> plan_csv_partition_boundaries(const ByteSource& source, uint64_t count,
                                                      CsvDialect dialect,
                                                      uint64_t scan_buffer_bytes,
                                                      unsigned threads) {
    if (const std::optional<Bytes> whole = source.as_slice())
        return find_csv_partition_boundaries(*whole, count, dialect, threads);
    const uint64_t total = source.len();
    const unsigned workers = csv_thread_count(threads);
    // Positional reads may run side by side; a window or a caller's reader may not.
    if (workers > 1 && count >= 2 && total >= 2 * kCsvMinSegmentBytes &&
        dynamic_cast<const PreadSource*>(&source) != nullptr) {
        const unsigned parts =
            static_cast<unsigned>(std::min<uint64_t>(workers, total / kCsvMinSegmentBytes));
        return plan_csv_segments(source, count, dialect, scan_buffer_bytes,
                                 csv_even_splits(total, parts));
    }
    CsvPartitionCuts cuts(total, count, dialect);
    auto ok =
        read_span(source, 0, total, scan_buffer_bytes, [&](Bytes piece) { cuts.feed(piece); });
    if (!ok) return unexpected(std::move(ok.error()));
    return cuts.finish();
}

} // namespace tavrik
