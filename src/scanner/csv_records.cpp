#include "scanner/csv_records.h"

#include <sched.h>

#include <thread>

#include "scanner/csv_segments.h"
#include "scanner/kernel_table.h"
#include "scanner/partition_boundaries.h"

namespace tavrik {
namespace detail {

uint64_t csv_exact(const uint8_t* p, size_t n, const CsvDialect& d, CsvScan& s) noexcept {
    using S = CsvState;
    const bool bom = csv_skips_bom(d);
    uint64_t ends = 0;
    S st = s.state;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        switch (st) {
        case S::Start:
            if (bom && c == 0xef) {
                st = S::Bom1;
                continue;
            }
            break; // read as FieldStart below
        case S::Bom1:
        case S::Bom2:
            if (bom && c == (st == S::Bom1 ? 0xbb : 0xbf)) {
                st = st == S::Bom1 ? S::Bom2 : S::FieldStart;
                continue;
            }
            st = S::Unquoted; // the bytes so far were the first field's
            break;
        case S::Quoted:
            if (d.has_escape && c == d.escape)
                st = S::EscapedQuoted;
            else if (c == d.quote)
                st = d.doublequote ? S::QuoteInQuoted : S::Unquoted;
            continue;
        case S::EscapedQuoted:
            st = S::Quoted;
            continue;
        case S::EscapedUnquoted:
            st = S::Unquoted;
            continue;
        case S::QuoteInQuoted:
            if (c == d.quote) {
                st = S::Quoted; // a doubled quote
                continue;
            }
            st = S::Unquoted; // an escape here is an ordinary byte
            if (c != d.separator && c != '\n' && c != '\r') continue;
            break;
        case S::AfterCr:
            if (c == '\n') {
                ends |= uint64_t{1} << i;
                st = S::FieldStart;
                continue;
            }
            if (i != 0) ends |= uint64_t{1} << (i - 1);
            st = S::FieldStart;
            break;
        case S::FieldStart:
        case S::Unquoted:
            break;
        }
        // FieldStart or Unquoted (Start reads as FieldStart).
        if (c == d.quote && st != S::Unquoted) {
            s.open_quote = s.offset + i;
            st = S::Quoted;
        } else if (d.has_escape && c == d.escape) {
            st = S::EscapedUnquoted;
        } else if (c == '\n') {
            ends |= uint64_t{1} << i;
            st = S::FieldStart;
        } else if (c == '\r') {
            st = S::AfterCr;
        } else {
            st = c == d.separator ? S::FieldStart : S::Unquoted;
        }
    }
    s.state = st;
    s.offset += n;
    return ends;
}

} // namespace detail

CsvDialectFault csv_dialect_fault(CsvDialect d) noexcept {
    using B = CsvDialectFault::Byte;
    if (d.quote == '\n' || d.quote == '\r') return {"quote must not be a newline", B::Quote};
    if (d.separator == '\n' || d.separator == '\r')
        return {"separator must not be a newline", B::Separator};
    if (d.quote == d.separator) return {"quote and separator must differ", B::Separator};
    if (d.has_escape) {
        if (d.escape == '\n' || d.escape == '\r')
            return {"escape must not be a newline", B::Escape};
        if (d.escape == d.quote) return {"escape and quote must differ", B::Escape};
        if (d.escape == d.separator) return {"escape and separator must differ", B::Escape};
    }
    return {};
}

unsigned csv_thread_count(unsigned threads) noexcept {
    if (threads != 0) return threads;
    // The cores this thread may run on (taskset, cgroups' cpusets), not all the machine has.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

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
        return s > len || len - s <= target ? CsvRecordEnds::kNoQuery : s + target + 1;
    };
    ends.set_query(query_after(0));
    auto ok = scan_all(ends, data, [&](uint64_t end) {
        out.push_back({start, end});
        start = end;
        return query_after(start);
    });
    if (!ok) return unexpected(std::move(ok.error()));
    if (start < len) out.push_back({start, len});
    return out;
}

CsvPartitionCuts::CsvPartitionCuts(uint64_t len, uint64_t count, CsvDialect d)
    : len_(len), n_(std::min(count, len)), ends_(d) {
    ends_.set_query(next_query());
}

// The next target after the latest cut.
uint64_t CsvPartitionCuts::next_query() {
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
    if (n_ == 0) return Ranges{};
    return ranges_from_boundaries(len_, boundaries_);
}

Result<Ranges, IoError> find_csv_partition_boundaries(Bytes data, uint64_t count, CsvDialect d,
                                                      unsigned threads) {
    const unsigned workers = csv_thread_count(threads);
    if (workers > 1 && data.size() >= 2 * kCsvMinSegmentBytes && count >= 2) {
        const auto parts =
            static_cast<unsigned>(std::min<uint64_t>(workers, data.size() / kCsvMinSegmentBytes));
        return cut_csv_segments(data, count, d, csv_even_splits(data.size(), parts));
    }
    CsvPartitionCuts cuts(data.size(), count, d);
    cuts.feed(data);
    return cuts.finish();
}

} // namespace tavrik
