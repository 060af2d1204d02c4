#include "compressed/compressed_plan.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/thread_runner.h"
#include "compressed/compressed_error.h"
#include "compressed/decompressed_source.h"
#include "compressed/point_decoder.h"
#include "compressed/prefetched_reads.h"
#include "scanner/byte_count.h"
#include "scanner/csv_segments.h"
#include "source/plan_partition_ranges.h"

namespace tavrik {
namespace {

constexpr uint64_t kScanBufferBytes = 1u << 20;

// The decompressed data (the source or a reader of it ahead) as a caller's reader: the planner
// reads it as it reads any reader, and the reader keeps the decoder's own error, which the reader
// interface cannot carry.
struct DecompressedReader {
    const ByteSource& source;
    std::optional<IoError> error;

    static int64_t read(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
        auto* self = static_cast<DecompressedReader*>(context);
        auto got = self->source.read_at(offset, std::span<uint8_t>(buffer, length));
        if (!got) {
            self->error = std::move(got.error());
            return INT64_MIN;
        }
        return static_cast<int64_t>(got.value());
    }

    PlanInput input() {
        PlanInput in;
        in.kind = PlanInput::Kind::Reader;
        in.read = &DecompressedReader::read;
        in.context = this;
        in.size = source.len();
        in.config = PlanConfig{0, kScanBufferBytes, SourceMode::Pread};
        return in;
    }

    // The planner's result, with the decoder's error in place of the reader failure it caused.
    template <class T> Result<T, IoError> passed_on(Result<T, IoError> r) {
        if (!r && error) return unexpected(std::move(*error));
        return r;
    }
};

// Segments for `threads` threads that each begin at a start point: the start points nearest to
// even cuts, inside (0, size). Empty when one reading is all there is.
std::vector<uint64_t> point_splits(const CompressedIndex& index, unsigned threads) {
    const uint64_t size = index.decompressed_size;
    const unsigned parts = csv_segment_count(size, threads);
    std::vector<uint64_t> splits;
    if (parts < 2 || index.points.size() < 2) return splits;
    for (unsigned k = 1; k < parts; ++k) {
        const uint64_t target = size / parts * k;
        auto it = std::lower_bound(
            index.points.begin(), index.points.end(), target,
            [](const StartPoint& p, uint64_t t) { return p.decompressed_offset < t; });
        uint64_t best = it == index.points.end() ? size : it->decompressed_offset;
        if (it != index.points.begin() && target - (it - 1)->decompressed_offset < best - target)
            best = (it - 1)->decompressed_offset;
        if (best > 0 && best < size && (splits.empty() || best > splits.back()))
            splits.push_back(best);
    }
    return splits;
}

// Decodes [begin, end) from the start point at or before begin, giving it to feed in pieces;
// a span that ends the data decodes on to the end so that the last checks are made.
template <class Feed>
Result<bool, IoError> decode_span(const CompressedIndex& index, const ByteSource& compressed,
                                  uint64_t begin, uint64_t end, Feed&& feed) {
    const StartPoint& point = index.point_before(begin);
    auto d = open_point_decoder(compressed, index.format, point);
    if (!d) return unexpected(std::move(d.error()));
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t at = point.decompressed_offset;
    while (at < end) {
        const uint64_t want = std::min<uint64_t>(buf.size(), (at < begin ? begin : end) - at);
        auto got = d.value()->read(std::span<uint8_t>(buf.data(), want));
        if (!got) return unexpected(std::move(got.error()));
        if (got.value() == 0)
            return unexpected(corrupt_data(index.format, compressed.len(),
                                           "the data decompresses to fewer bytes than its index "
                                           "says (" +
                                               std::to_string(at) + ")"));
        if (at >= begin) feed(Bytes(buf.data(), got.value()));
        at += got.value();
    }
    if (end == index.decompressed_size) {
        uint8_t extra = 0;
        auto got = d.value()->read(std::span<uint8_t>(&extra, 1));
        if (!got) return unexpected(std::move(got.error()));
        if (got.value() != 0)
            return unexpected(corrupt_data(index.format, compressed.len(),
                                           "the data decompresses to more bytes than its index "
                                           "says"));
    }
    return true;
}

std::optional<IoError> failure_of(Result<bool, IoError> r) {
    if (r) return std::nullopt;
    return std::move(r.error());
}

} // namespace

Result<Ranges, IoError> plan_decompressed(const CompressedIndex& index,
                                          const ByteSource& compressed, uint64_t count,
                                          const RecordRule& rule, bool concurrent) {
    // CSV data is read whole: split among threads at start points, each segment read from
    // every state it may begin in and composed as a file's segments are.
    if (rule.csv() && concurrent && count >= 2) {
        const std::vector<uint64_t> splits = point_splits(index, thread_count(rule.threads()));
        if (!splits.empty())
            return read_csv_segments(rule.dialect(), index.decompressed_size, count, splits,
                                     [&](uint64_t begin, uint64_t end, CsvSegmentReader& reader) {
                                         return failure_of(
                                             decode_span(index, compressed, begin, end,
                                                         [&](Bytes piece) { reader.feed(piece); }));
                                     });
    }
    // A delimiter: the planner reads around each target, its first reads there made ahead on
    // threads where they lie past different start points.
    const DecompressedSource source(index, compressed);
    std::vector<Stretch> ahead;
    if (!rule.csv() && concurrent && count >= 2)
        ahead = prefetch_first_reads(index, compressed, count, rule.delimiter().size(),
                                     kScanBufferBytes, thread_count(rule.threads()));
    const PrefetchedSource prefetched(source, std::move(ahead));
    DecompressedReader reader{prefetched, std::nullopt};
    return reader.passed_on(plan_ranges(reader.input(), count, rule));
}

Result<uint64_t, IoError> count_decompressed(const CompressedIndex& index,
                                             const ByteSource& compressed, const RecordRule& rule,
                                             bool concurrent) {
    const std::vector<uint64_t> splits =
        concurrent ? point_splits(index, thread_count(rule.threads())) : std::vector<uint64_t>{};
    if (!splits.empty() && rule.csv())
        return count_csv_segments(
            rule.dialect(), index.decompressed_size, splits,
            [&](uint64_t begin, uint64_t end, CsvSegmentCounter& counter) {
                return failure_of(decode_span(index, compressed, begin, end,
                                              [&](Bytes piece) { counter.feed_all(piece); }));
            });
    if (!splits.empty() && rule.delimiter().size() == 1) {
        // One byte: each segment's occurrences, and one more record when the data does not end
        // with the byte.
        std::vector<uint64_t> bounds{0};
        bounds.insert(bounds.end(), splits.begin(), splits.end());
        bounds.push_back(index.decompressed_size);
        const size_t parts = bounds.size() - 1;
        const uint8_t byte = rule.delimiter()[0];
        std::vector<uint64_t> counts(parts, 0);
        std::vector<std::optional<IoError>> errors(parts);
        uint8_t last = 0;
        run_on_threads(parts, [&](size_t k) {
            try {
                errors[k] = failure_of(
                    decode_span(index, compressed, bounds[k], bounds[k + 1], [&](Bytes piece) {
                        counts[k] += count_byte(piece, byte);
                        if (k + 1 == parts && !piece.empty()) last = piece.back();
                    }));
            } catch (const std::bad_alloc&) {
                errors[k] = IoError::other("out of memory", 0, ErrorKind::OutOfMemory);
            } catch (...) {
                errors[k] = IoError::other("internal error while counting", 0, ErrorKind::Internal);
            }
        });
        uint64_t total = 0;
        for (size_t k = 0; k < parts; ++k) {
            if (errors[k]) return unexpected(std::move(*errors[k]));
            total += counts[k];
        }
        return total + (index.decompressed_size > 0 && last != byte ? 1 : 0);
    }
    const DecompressedSource source(index, compressed);
    DecompressedReader reader{source, std::nullopt};
    auto counted = reader.passed_on(count_records(reader.input(), rule));
    if (!counted) return counted;
    auto end = source.check_end();
    if (!end) return unexpected(std::move(end.error()));
    return counted;
}

} // namespace tavrik
