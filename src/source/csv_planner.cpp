/*
 * Runs CSV work that depends on quotes (cutting into ranges, counting records, summarizing a span)
 * over a ByteSource. An entry point that finds the source's contents in memory passes slices
 * straight to the scanner; otherwise read_span copies the bytes piece by piece into a buffer and
 * feeds a scanner object in file order. Planning and counting may first cut the source into
 * segments, each with its own scanner object, whose results the csv_segments functions combine. A
 * failed read ends the call with its error and no partial result.
 */
#include "source/csv_planner.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/page_buffer.h"
#include "common/thread_runner.h"
#include "scanner/csv_segments.h"
#include "source/pread_source.h"

namespace tavrik {
namespace {

constexpr uint64_t kPieceBytes = 256 * 1024;

// Pieces of a multiple of 64 bytes, small enough that the scan reads each one from the core's
// own cache right after the copy.
uint64_t piece_bytes(uint64_t scan_buffer_bytes, uint64_t total) {
    const uint64_t piece = std::min<uint64_t>(scan_buffer_bytes, kPieceBytes);
    // The cap by total comes last, so a short span gets a buffer of just its own size, even below
    // 64. For a long span, 1000 gives 1000 / 64 * 64 = 960 and 0 gives 64; a span of 10 bytes
    // gives 10.
    return std::min<uint64_t>(std::max<uint64_t>(piece / 64 * 64, 64), total);
}

// Reads [begin, end) of the source in order through one buffer, handing each piece to feed.
template <class Feed>
Result<bool, IoError> read_span(const ByteSource& source, uint64_t begin, uint64_t end,
                                uint64_t scan_buffer_bytes, Feed feed) {
    // Needs begin <= end, as the subtraction is unsigned. An empty span gives size 0 and the loop
    // never runs.
    const uint64_t size = piece_bytes(scan_buffer_bytes, end - begin);
    const PageBuffer buffer(size);
    for (uint64_t at = begin; at < end;) {
        const uint64_t want = std::min(size, end - at);
        auto got = read_fully(source, at, std::span<uint8_t>(buffer.data(), want));
        if (!got) return unexpected(std::move(got.error()));
        // The view points into the one buffer, which the next read overwrites, so feed must finish
        // with the bytes before it returns.
        feed(Bytes(buffer.data(), got.value()));
        at += got.value();
    }
    return true;
}

} // namespace

Result<Ranges, IoError> plan_csv_segments(const ByteSource& source, uint64_t count,
                                          CsvDialect dialect, uint64_t scan_buffer_bytes,
                                          std::span<const uint64_t> splits) {
    return read_csv_segments(dialect, source.len(), count, splits,
                             [&](uint64_t begin, uint64_t end, CsvSegmentReader& reader) {
                                 // Each call of read_span makes its own buffer, so segments read
                                 // at the same time share only the source. An empty optional
                                 // reports success.
                                 auto ok = read_span(source, begin, end, scan_buffer_bytes,
                                                     [&](Bytes piece) { reader.feed(piece); });
                                 return ok ? std::optional<IoError>() : std::move(ok.error());
                             });
}

namespace {

// How many segments a source of `total` bytes is cut into for `threads`: 1 when it is not worth
// cutting or the source cannot be read from several threads at once (a window, a caller's
// reader).
unsigned segment_count(const ByteSource& source, uint64_t total, unsigned threads) {
    // PreadSource is recognized by its concrete type. Another source without a slice, such as
    // ReaderSource, is read as one segment, so a new type that allows concurrent reads has to be
    // added here.
    const bool concurrent =
        source.as_slice().has_value() || dynamic_cast<const PreadSource*>(&source) != nullptr;
    return concurrent ? csv_segment_count(total, threads) : 1;
}

} // namespace

Result<uint64_t, IoError> count_csv_source_records(const ByteSource& source, CsvDialect dialect,
                                                   uint64_t scan_buffer_bytes, unsigned threads) {
    const uint64_t total = source.len();
    const unsigned parts = segment_count(source, total, threads);
    const std::optional<Bytes> whole = source.as_slice();
    return count_csv_segments(
        dialect, total, csv_even_splits(total, parts),
        [&](uint64_t begin, uint64_t end, CsvSegmentCounter& counter) -> std::optional<IoError> {
            if (whole) {
                counter.feed_all(whole->subspan(begin, end - begin));
                return std::nullopt;
            }
            auto ok = read_span(source, begin, end, scan_buffer_bytes,
                                [&](Bytes piece) { counter.feed_all(piece); });
            return ok ? std::nullopt : std::optional<IoError>(std::move(ok.error()));
        });
}

Result<CsvSegmentSummary, IoError> summarize_source_segment(const ByteSource& source,
                                                            CsvDialect dialect, uint64_t begin,
                                                            uint64_t end,
                                                            uint64_t scan_buffer_bytes) {
    const uint64_t total = source.len();
    // Checked before the slice is taken, since subspan past the end is undefined behavior.
    if (end > total)
        return unexpected(IoError::invalid_input("end is past the end of the data (" +
                                                 std::to_string(total) + " bytes)"));
    if (const std::optional<Bytes> whole = source.as_slice())
        return summarize_csv_segment(whole->subspan(begin, end - begin), begin, end == total,
                                     dialect);
    CsvSegmentReader reader(dialect, begin, end, end, 0);
    auto ok = read_span(source, begin, end, scan_buffer_bytes,
                        [&](Bytes piece) { reader.feed_all(piece); });
    if (!ok) return unexpected(std::move(ok.error()));
    return csv_summary_of(reader, dialect, begin, end - begin, end == total);
}

Result<Ranges, IoError> plan_csv_partition_boundaries(const ByteSource& source, uint64_t count,
                                                      CsvDialect dialect,
                                                      uint64_t scan_buffer_bytes,
                                                      unsigned threads) {
    if (const std::optional<Bytes> whole = source.as_slice())
        return find_csv_partition_boundaries(*whole, count, dialect, threads);
    const uint64_t total = source.len();
    // Fewer than two ranges have no inner boundary to find, so one thread is asked for.
    if (const unsigned parts = segment_count(source, total, count >= 2 ? threads : 1); parts > 1)
        return plan_csv_segments(source, count, dialect, scan_buffer_bytes,
                                 csv_even_splits(total, parts));
    // The serial path feeds everything from byte 0 even for a single range, because the quote
    // state at the end is known only after the last byte.
    CsvPartitionCuts cuts(total, count, dialect);
    auto ok =
        read_span(source, 0, total, scan_buffer_bytes, [&](Bytes piece) { cuts.feed(piece); });
    if (!ok) return unexpected(std::move(ok.error()));
    return cuts.finish();
}

} // namespace tavrik
