#include "scanner/csv_segments.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "common/internal_failure.h"
#include "common/thread_runner.h"
#include "scanner/byte_search.h"
#include "scanner/kernel_table.h"
#include "scanner/partition_boundaries.h"

namespace tavrik {
namespace {

// Pieces between merges of the readings: small enough that readings that met stop costing
// soon, large enough that each reading runs through whole stretches of blocks.
constexpr size_t kMergePiece = 64 * 1024;

// Two readings in one state go on alike, unless they are in (or may go back into) different
// quoted fields.
bool same_reading(const CsvScan& a, const CsvScan& b) noexcept {
    const bool field_matters = csv_inside_quotes(a.state) || a.state == CsvState::QuoteInQuoted;
    return a.state == b.state && (!field_matters || a.open_quote == b.open_quote);
}

// The first target index i in [1, n) with partition_target(i) > at, or n.
uint64_t first_target_after(uint64_t at, uint64_t len, uint64_t n) {
    uint64_t lo = 1, hi = n;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (partition_target(mid, len, n) > at)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

} // namespace

std::vector<CsvState> csv_entry_states(const CsvDialect& d, uint64_t at) {
    using S = CsvState;
    if (at == 0) return {S::Start};
    std::vector<S> s{S::FieldStart, S::Unquoted, S::Quoted, S::AfterCr};
    if (d.doublequote) s.push_back(S::QuoteInQuoted);
    if (d.has_escape) {
        s.push_back(S::EscapedUnquoted);
        s.push_back(S::EscapedQuoted);
    }
    if (csv_skips_bom(d) && at == 1) s.push_back(S::Bom1);
    if (csv_skips_bom(d) && at == 2) s.push_back(S::Bom2);
    return s;
}

CsvSegmentReader::CsvSegmentReader(CsvDialect d, uint64_t begin, uint64_t end, uint64_t len,
                                   uint64_t count)
    : d_(d), kernel_(detail::active_csv_kernel()), begin_(begin), end_(end), len_(len),
      n_(std::min(count, len)) {
    first_target_ = n_ == 0 ? 0 : first_target_after(begin, len, n_);
    end_target_ = n_ == 0 ? 0 : first_target_after(end, len, n_);
    for (CsvState s : csv_entry_states(d, begin)) {
        Entry e{s, static_cast<uint8_t>(live_), false, first_target_, {}};
        readings_[live_] = CsvScan{s, begin, CsvSegmentOutcome::kNone};
        queries_[live_] = begin;
        e.out.exit = readings_[live_];
        entries_.push_back(std::move(e));
        ++live_;
    }
}

// The first record end, then the targets' answers, then whether one falls at the very end.
uint64_t CsvSegmentReader::next_query(const Entry& e) const noexcept {
    if (!e.first_found) return begin_;
    if (e.target < end_target_) return partition_target(e.target, len_, n_);
    return e.out.ends_at_end ? CsvRecordEnds::kNoQuery : end_;
}

void CsvSegmentReader::record(uint8_t reading, uint64_t end) {
    uint64_t query = CsvRecordEnds::kNoQuery;
    for (Entry& e : entries_) {
        if (e.reading != reading) continue;
        if (end >= next_query(e)) {
            if (!e.first_found) {
                e.first_found = true;
                e.out.first_end = end;
            }
            while (e.target < end_target_ && partition_target(e.target, len_, n_) <= end) {
                if (e.out.answers.empty() || e.out.answers.back() != end)
                    e.out.answers.push_back(end);
                ++e.target;
            }
            if (end == end_) e.out.ends_at_end = true;
        }
        query = std::min(query, next_query(e));
    }
    queries_[reading] = query;
}

// Readings in the same state have the same future: one of them goes on for all their entries.
void CsvSegmentReader::merge() {
    for (size_t i = 0; i < live_; ++i) {
        for (size_t j = i + 1; j < live_;) {
            if (!same_reading(readings_[i], readings_[j])) {
                ++j;
                continue;
            }
            const size_t last = live_ - 1;
            for (Entry& e : entries_) {
                if (e.reading == j) e.reading = static_cast<uint8_t>(i);
                if (e.reading == last) e.reading = static_cast<uint8_t>(j);
            }
            queries_[i] = std::min(queries_[i], queries_[j]);
            readings_[j] = readings_[last];
            queries_[j] = queries_[last];
            --live_;
        }
    }
}

// One reading over the piece, through the skim loop up to its query, and then, once the query
// is due, up to the first block with a record end.
void CsvSegmentReader::read(size_t h, Bytes piece) {
    const auto r = static_cast<uint8_t>(h);
    CsvScan& scan = readings_[h];
    const uint8_t* p = piece.data();
    size_t left = piece.size();
    while (left != 0) {
        // Inside quotes nothing happens before the next quote: a reading that entered inside
        // quotes of data with none (the usual case for all but the first segment) costs a byte
        // search.
        if (scan.state == CsvState::Quoted && !d_.has_escape) {
            const size_t at = find_byte_in_slice(Bytes(p, left), d_.quote);
            const size_t skip = at == npos ? left : at;
            p += skip;
            left -= skip;
            scan.offset += skip;
            if (left == 0) break;
        }
        const bool due = queries_[h] != CsvRecordEnds::kNoQuery && queries_[h] <= scan.offset + 64;
        size_t blocks = left / 64;
        if (!due && queries_[h] != CsvRecordEnds::kNoQuery)
            blocks = static_cast<size_t>(
                std::min<uint64_t>(blocks, (queries_[h] - 1 - scan.offset) / 64));
        if (blocks != 0) {
            const size_t took = kernel_.skim(p, blocks, d_, &scan, 1, due ? 1 : 0);
            p += 64 * took;
            left -= 64 * took;
            if (took == blocks) continue;
        }
        const size_t n = left < 64 ? left : 64;
        const uint64_t at = scan.offset;
        if (scan.state == CsvState::AfterCr && p[0] != '\n' && at >= queries_[h]) record(r, at);
        uint64_t ends = kernel_.block(p, n, d_, scan);
        while (ends != 0 && queries_[h] != CsvRecordEnds::kNoQuery && at + 64 >= queries_[h]) {
            const uint64_t end = at + 1 + static_cast<uint64_t>(__builtin_ctzll(ends));
            if (end >= queries_[h]) record(r, end);
            ends &= ends - 1;
        }
        p += n;
        left -= n;
    }
}

void CsvSegmentReader::feed(Bytes piece) {
    for (size_t h = 0; h < live_; ++h)
        read(h, piece);
    merge();
    for (Entry& e : entries_) {
        e.out.exit = readings_[e.reading];
        e.out.target_unanswered = e.target < end_target_;
    }
}

void CsvSegmentReader::feed_all(Bytes data) {
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(kMergePiece, data.size() - at);
        feed(data.subspan(at, n));
        at += n;
    }
}

const CsvSegmentOutcome* CsvSegmentReader::outcome(CsvState entry) const {
    for (const Entry& e : entries_)
        if (e.state == entry) return &e.out;
    return nullptr;
}

CsvSegmentCounter::CsvSegmentCounter(CsvDialect d, uint64_t begin)
    : d_(d), kernel_(detail::active_csv_kernel()) {
    for (CsvState s : csv_entry_states(d, begin)) {
        entries_.push_back(Entry{s, static_cast<uint8_t>(live_), 0});
        readings_[live_] = CsvScan{s, begin, CsvSegmentOutcome::kNone};
        ++live_;
    }
}

// One reading over the piece: its whole blocks counted by the kernel, then the bytes after them.
// Inside quotes no record ends before the next quote, so a reading there first skips to it.
void CsvSegmentCounter::read(size_t h, Bytes piece) {
    CsvScan& scan = readings_[h];
    uint64_t count = counts_[h];
    const uint8_t* p = piece.data();
    size_t left = piece.size();
    while (left != 0) {
        if (scan.state == CsvState::Quoted && !d_.has_escape) {
            const size_t at = find_byte_in_slice(Bytes(p, left), d_.quote);
            const size_t skip = at == npos ? left : at;
            p += skip;
            left -= skip;
            scan.offset += skip;
            if (left == 0) break;
        }
        if (const size_t blocks = left / 64; blocks != 0) {
            count += kernel_.count(p, blocks, d_, scan);
            p += 64 * blocks;
            left -= 64 * blocks;
            continue;
        }
        if (scan.state == CsvState::AfterCr && p[0] != '\n') ++count;
        count += static_cast<uint64_t>(__builtin_popcountll(kernel_.block(p, left, d_, scan)));
        break;
    }
    counts_[h] = count;
}

void CsvSegmentCounter::merge() {
    for (size_t i = 0; i < live_; ++i) {
        for (size_t j = i + 1; j < live_;) {
            if (!same_reading(readings_[i], readings_[j])) {
                ++j;
                continue;
            }
            const size_t last = live_ - 1;
            for (Entry& e : entries_) {
                if (e.reading == j) {
                    e.base += counts_[j] - counts_[i];
                    e.reading = static_cast<uint8_t>(i);
                }
                if (e.reading == last) e.reading = static_cast<uint8_t>(j);
            }
            readings_[j] = readings_[last];
            counts_[j] = counts_[last];
            --live_;
        }
    }
}

void CsvSegmentCounter::feed(Bytes piece) {
    if (piece.empty()) return;
    for (size_t h = 0; h < live_; ++h)
        read(h, piece);
    merge();
    last_byte_ = piece.back();
}

void CsvSegmentCounter::feed_all(Bytes data) {
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(kMergePiece, data.size() - at);
        feed(data.subspan(at, n));
        at += n;
    }
}

std::optional<CsvSegmentCounter::Outcome> CsvSegmentCounter::outcome(CsvState entry) const {
    for (const Entry& e : entries_)
        if (e.state == entry) return Outcome{readings_[e.reading], e.base + counts_[e.reading]};
    return std::nullopt;
}

// A record ends at len when the data ends in a newline read outside quotes (the only byte that
// leaves a reading at a field's start by ending a record) or in a "\r" still pending there.
Result<uint64_t, IoError> compose_csv_counts(std::span<const CsvSegmentCounter* const> segments,
                                             uint64_t len) {
    CsvState state = CsvState::Start;
    uint64_t open_quote = 0, ends = 0;
    std::optional<uint8_t> last;
    for (const CsvSegmentCounter* segment : segments) {
        const auto o = segment->outcome(state);
        if (!o) fail_internal("CSV segment entered in a state it cannot be in");
        ends += o->ends;
        if (o->exit.open_quote != CsvSegmentOutcome::kNone) open_quote = o->exit.open_quote;
        state = o->exit.state;
        if (segment->last_byte()) last = segment->last_byte();
    }
    if (csv_inside_quotes(state)) return unexpected(IoError::unterminated_quote(open_quote));
    if (state == CsvState::AfterCr) return ends + 1;
    const bool ends_at_len = state == CsvState::FieldStart && last == uint8_t{'\n'};
    return ends + (len != 0 && !ends_at_len ? 1 : 0);
}

Result<Ranges, IoError> compose_csv_segments(std::span<const CsvSegmentReader* const> segments,
                                             uint64_t len, uint64_t count) {
    std::vector<uint64_t> cuts;
    auto cut = [&](uint64_t at) {
        if (cuts.empty() || cuts.back() != at) cuts.push_back(at);
    };
    CsvState state = CsvState::Start;
    uint64_t open_quote = 0;
    bool pending = false; // a target still waits for a record end
    for (const CsvSegmentReader* segment : segments) {
        const CsvSegmentOutcome* o = segment->outcome(state);
        if (o == nullptr) fail_internal("CSV segment entered in a state it cannot be in");
        if (pending && o->first_end != CsvSegmentOutcome::kNone) {
            cut(o->first_end);
            pending = false;
        }
        for (uint64_t a : o->answers)
            cut(a);
        if (o->target_unanswered) pending = true;
        if (o->exit.open_quote != CsvSegmentOutcome::kNone) open_quote = o->exit.open_quote;
        state = o->exit.state;
    }
    if (state == CsvState::AfterCr && pending) cut(len);
    if (csv_inside_quotes(state)) return unexpected(IoError::unterminated_quote(open_quote));
    if (len == 0 || count == 0) return Ranges{};
    return ranges_from_boundaries(len, cuts);
}

unsigned csv_segment_count(uint64_t len, unsigned threads) noexcept {
    const unsigned workers = thread_count(threads);
    if (workers < 2 || len < 2 * kCsvMinSegmentBytes) return 1;
    return static_cast<unsigned>(std::min<uint64_t>(workers, len / kCsvMinSegmentBytes));
}

std::vector<uint64_t> csv_even_splits(uint64_t len, unsigned parts) {
    std::vector<uint64_t> splits;
    for (unsigned k = 1; k < parts; ++k) {
        const uint64_t at = partition_target(k, len, parts);
        if (at > 0 && at < len && (splits.empty() || splits.back() < at)) splits.push_back(at);
    }
    return splits;
}

namespace {

// The bounds of the segments of len bytes cut at `splits`: 0, the splits inside (0, len), len.
std::vector<uint64_t> segment_bounds(uint64_t len, std::span<const uint64_t> splits) {
    std::vector<uint64_t> bounds{0};
    for (uint64_t s : splits)
        if (s > bounds.back() && s < len) bounds.push_back(s);
    bounds.push_back(len);
    return bounds;
}

// Runs feed(k) for every segment on threads; the first failure, in segment order.
template <class Feed> std::optional<IoError> feed_on_threads(size_t parts, Feed&& feed) {
    std::vector<std::optional<IoError>> errors(parts);
    std::vector<std::exception_ptr> failures(parts);
    run_on_threads(parts, [&](size_t k) {
        try {
            errors[k] = feed(k);
        } catch (...) {
            failures[k] = std::current_exception();
        }
    });
    for (size_t k = 0; k < parts; ++k) {
        if (failures[k]) std::rethrow_exception(failures[k]);
        if (errors[k]) return std::move(*errors[k]);
    }
    return std::nullopt;
}

} // namespace

Result<uint64_t, IoError> count_csv_segments(CsvDialect d, uint64_t len,
                                             std::span<const uint64_t> splits,
                                             const CsvCountFeed& feed) {
    const std::vector<uint64_t> bounds = segment_bounds(len, splits);
    const size_t parts = bounds.size() - 1;
    std::vector<std::unique_ptr<CsvSegmentCounter>> counters;
    for (size_t k = 0; k < parts; ++k)
        counters.push_back(std::make_unique<CsvSegmentCounter>(d, bounds[k]));
    if (auto e = feed_on_threads(
            parts, [&](size_t k) { return feed(bounds[k], bounds[k + 1], *counters[k]); }))
        return unexpected(std::move(*e));
    std::vector<const CsvSegmentCounter*> order;
    for (const auto& c : counters)
        order.push_back(c.get());
    return compose_csv_counts(order, len);
}

Result<Ranges, IoError> read_csv_segments(CsvDialect d, uint64_t len, uint64_t count,
                                          std::span<const uint64_t> splits,
                                          const CsvSegmentFeed& feed) {
    const std::vector<uint64_t> bounds = segment_bounds(len, splits);
    const size_t parts = bounds.size() - 1;
    std::vector<std::unique_ptr<CsvSegmentReader>> readers;
    for (size_t k = 0; k < parts; ++k)
        readers.push_back(
            std::make_unique<CsvSegmentReader>(d, bounds[k], bounds[k + 1], len, count));
    if (auto e = feed_on_threads(
            parts, [&](size_t k) { return feed(bounds[k], bounds[k + 1], *readers[k]); }))
        return unexpected(std::move(*e));
    std::vector<const CsvSegmentReader*> order;
    for (const auto& r : readers)
        order.push_back(r.get());
    return compose_csv_segments(order, len, count);
}

Result<Ranges, IoError> cut_csv_segments(Bytes data, uint64_t count, CsvDialect d,
                                         std::span<const uint64_t> splits) {
    return read_csv_segments(d, data.size(), count, splits,
                             [&](uint64_t begin, uint64_t end, CsvSegmentReader& reader) {
                                 reader.feed_all(data.subspan(begin, end - begin));
                                 return std::optional<IoError>();
                             });
}

Result<Ranges, IoError> find_csv_partition_boundaries(Bytes data, uint64_t count, CsvDialect d,
                                                      unsigned threads) {
    if (const unsigned parts = csv_segment_count(data.size(), count >= 2 ? threads : 1); parts > 1)
        return cut_csv_segments(data, count, d, csv_even_splits(data.size(), parts));
    CsvPartitionCuts cuts(data.size(), count, d);
    cuts.feed(data);
    return cuts.finish();
}

} // namespace tavrik
