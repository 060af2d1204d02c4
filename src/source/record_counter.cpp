#include "source/record_counter.h"

#include <algorithm>
#include <optional>

#include "common/page_buffer.h"
#include "scanner/byte_count.h"
#include "scanner/record_end_stream.h"
#include "source/csv_planner.h"

namespace tavrik {

namespace {

// Pieces small enough that the count reads each one from the core's own cache right after the
// copy (1 MiB pieces took a third longer).
constexpr uint64_t kPieceBytes = 256 * 1024;

// Hands the source to take in order: its mapping whole, or pieces of scan_buffer_bytes (at most
// kPieceBytes) read into one buffer.
template <typename Take>
Result<bool, IoError> each_piece(const ByteSource& source, uint64_t scan_buffer_bytes, Take take) {
    const uint64_t total = source.len();
    if (const std::optional<Bytes> whole = source.as_slice()) {
        take(*whole);
        return true;
    }
    const uint64_t size =
        std::min<uint64_t>(std::max<uint64_t>(std::min(scan_buffer_bytes, kPieceBytes), 64), total);
    const PageBuffer buffer(size);
    for (uint64_t at = 0; at < total;) {
        const uint64_t want = std::min(size, total - at);
        auto got = read_fully(source, at, std::span<uint8_t>(buffer.data(), want));
        if (!got) return unexpected(std::move(got.error()));
        take(Bytes(buffer.data(), got.value()));
        at += got.value();
    }
    return true;
}

// Every occurrence of a one-byte delimiter ends a record, and so does the end of data that does
// not end with one.
Result<uint64_t, IoError> count_byte_records(const ByteSource& source, uint8_t delimiter,
                                             uint64_t scan_buffer_bytes) {
    uint64_t ends = 0;
    // Starting at the delimiter makes empty data count 0. "a\nb" has one end and last is 'b',
    // giving 2; "a\nb\n" has two ends and gives 2 as well.
    uint8_t last = delimiter;
    auto read = each_piece(source, scan_buffer_bytes, [&](Bytes piece) {
        ends += count_byte(piece, delimiter);
        if (!piece.empty()) last = piece.back();
    });
    if (!read) return unexpected(std::move(read.error()));
    return ends + (last != delimiter ? 1 : 0);
}

} // namespace

Result<uint64_t, IoError> count_source_records(const ByteSource& source, const RecordRule& rule,
                                               uint64_t scan_buffer_bytes) {
    if (rule.csv())
        return count_csv_source_records(source, rule.dialect(), scan_buffer_bytes, rule.threads());
    if (rule.delimiter().size() == 1)
        return count_byte_records(source, rule.delimiter()[0], scan_buffer_bytes);
    RecordEndStream stream(rule.delimiter());
    uint64_t ends = 0;
    uint64_t last_end = 0;
    auto count = [&](uint64_t end) {
        ++ends;
        last_end = end;
        return true;
    };
    const uint64_t total = source.len();
    auto read = each_piece(source, scan_buffer_bytes,
                           [&](Bytes piece) { (void)stream.feed(piece, count); });
    if (!read) return unexpected(std::move(read.error()));
    auto pending = stream.finish();
    if (!pending) return unexpected(std::move(pending.error()));
    if (pending.value()) count(*pending.value());
    return ends + (last_end < total ? 1 : 0);
}

} // namespace tavrik
