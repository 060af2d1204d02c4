#include "source/record_counter.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "scanner/record_end_stream.h"
#include "source/csv_planner.h"

namespace tavrik {

Result<uint64_t, IoError> count_source_records(const ByteSource& source, const RecordRule& rule,
                                               uint64_t scan_buffer_bytes) {
    if (rule.csv)
        return count_csv_source_records(source, rule.dialect, scan_buffer_bytes, rule.threads);
    RecordEndStream stream(rule.delimiter);
    uint64_t ends = 0;
    uint64_t last_end = 0;
    auto count = [&](uint64_t end) {
        ++ends;
        last_end = end;
        return true;
    };
    const uint64_t total = source.len();
    if (const std::optional<Bytes> whole = source.as_slice()) {
        (void)stream.feed(*whole, count);
    } else {
        const uint64_t size = std::min<uint64_t>(std::max<uint64_t>(scan_buffer_bytes, 64), total);
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
        for (uint64_t at = 0; at < total;) {
            const uint64_t want = std::min(size, total - at);
            auto got = read_fully(source, at, std::span<uint8_t>(buffer.get(), want));
            if (!got) return unexpected(std::move(got.error()));
            (void)stream.feed(Bytes(buffer.get(), got.value()), count);
            at += got.value();
        }
    }
    auto pending = stream.finish();
    if (!pending) return unexpected(std::move(pending.error()));
    if (pending.value()) count(*pending.value());
    return ends + (last_end < total ? 1 : 0);
}

} // namespace tavrik
