#include "source/csv_planner.h"

#include <algorithm>
#include <memory>

namespace tavrik {
namespace {

constexpr uint64_t kPieceBytes = 256 * 1024;

} // namespace

Result<Ranges, IoError> plan_csv_partition_boundaries(const ByteSource& source, uint64_t count,
                                                      CsvDialect dialect,
                                                      uint64_t scan_buffer_bytes) {
    if (const std::optional<Bytes> whole = source.as_slice())
        return find_csv_partition_boundaries(*whole, count, dialect);
    const uint64_t total = source.len();
    CsvPartitionCuts cuts(total, count, dialect);
    // Pieces of a multiple of 64 bytes, as the record scanner wants them, small enough that the
    // scan reads each one from the core's own cache right after the copy.
    const uint64_t piece = std::min<uint64_t>(scan_buffer_bytes, kPieceBytes);
    const uint64_t size = std::min<uint64_t>(std::max<uint64_t>(piece / 64 * 64, 64), total);
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
    for (uint64_t at = 0; at < total;) {
        const uint64_t want = std::min(size, total - at);
        auto got = read_fully(source, at, std::span<uint8_t>(buffer.get(), want));
        if (!got) return unexpected(std::move(got.error()));
        const uint64_t filled = got.value();
        cuts.feed(Bytes(buffer.get(), filled));
        at += filled;
    }
    return cuts.finish();
}

} // namespace tavrik
