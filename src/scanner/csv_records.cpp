/*
 * Cuts CSV data at record ends, either into chunks of a target size or into a number of
 * partitions. Both work by query: CsvRecordEnds is told the smallest offset of interest, and the
 * callback stores the end it is given and returns the next query. Ranges are built from the stored
 * ends once finish has succeeded.
 */
#include "scanner/csv_records.h"

#include "scanner/kernel_table.h"
#include "scanner/partition_boundaries.h"

namespace tavrik {

CsvRecordEnds::CsvRecordEnds(CsvDialect d, CsvScan at) noexcept
    : d_(d), kernel_(detail::active_csv_kernel()), scan_(at) {}

namespace {

// Feeds the whole of data, then finishes.
template <class Next> Result<bool, IoError> scan_all(CsvRecordEnds& ends, Bytes data, Next&& next) {
    ends.feed(data, next);
    return ends.finish(next);
}

} // namespace

Result<Ranges, IoError> find_csv_chunk_boundaries(Bytes data, uint64_t target_size, CsvDialect d) {
    const uint64_t len = data.size();
    const uint64_t target = std::max<uint64_t>(target_size, 1);
    Ranges out;
    uint64_t start = 0;
    CsvRecordEnds ends(d);
    // The newline of a chunk's last record lies at or after start + target.
    auto query_after = [&](uint64_t s) {
        // Testing len - s rather than s + target avoids overflow with a huge target. With target
        // 10 and s = 0 the query is 11, so a newline at byte 10 is the earliest that cuts.
        return s > len || len - s <= target ? CsvRecordEnds::kNoQuery : s + target + 1;
    };
    ends.set_query(query_after(0));
    auto ok = scan_all(ends, data, [&](uint64_t end) {
        out.push_back({start, end});
        start = end;
        return query_after(start);
    });
    if (!ok) return unexpected(std::move(ok.error()));
    // Data that ends with a cut leaves start == len, so no empty range is added.
    if (start < len) out.push_back({start, len});
    return out;
}

CsvPartitionCuts::CsvPartitionCuts(uint64_t len, uint64_t count, CsvDialect d)
    : len_(len), n_(std::min(count, len)), ends_(d) {
    ends_.set_query(next_query());
}

// The next target after the latest cut.
uint64_t CsvPartitionCuts::next_query() {
    // One long record can span several targets: a cut at 60 answers both 25 and 50, and 75 is
    // asked for next. prev_ must therefore be updated before this is called.
    while (i_ < n_ && partition_target(i_, len_, n_) <= prev_)
        ++i_;
    return i_ < n_ ? partition_target(i_, len_, n_) : CsvRecordEnds::kNoQuery;
}

void CsvPartitionCuts::feed(Bytes piece) {
    ends_.feed(piece, [this](uint64_t end) {
        boundaries_.push_back(end);
        prev_ = end;
        return next_query();
    });
}

Result<Ranges, IoError> CsvPartitionCuts::finish() {
    auto ok = ends_.finish([this](uint64_t end) {
        boundaries_.push_back(end);
        prev_ = end;
        return next_query();
    });
    if (!ok) return unexpected(std::move(ok.error()));
    // Reached for empty data or a count of zero, after any error has been returned.
    if (n_ == 0) return Ranges{};
    return ranges_from_boundaries(len_, boundaries_);
}

} // namespace tavrik
