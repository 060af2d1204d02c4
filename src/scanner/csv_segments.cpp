/*
 * Finds the partition cuts or the record count of CSV data by reading segments on separate threads
 * and joining the results afterwards. A segment does not know the state it begins in, so its
 * reader keeps one entry per possible state; entries whose readings have met share a scan but keep
 * their own progress. Control runs from the split points through read_on_threads, which builds the
 * readings, feeds them and hands them over in segment order. The compose functions then follow the
 * one chain of states that really occurs, beginning at the start of the data.
 */
#include "scanner/csv_segments.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>

#include "common/internal_failure.h"
#include "common/thread_runner.h"
#include "scanner/csv_compose.h"
#include "scanner/csv_reading.h"
#include "scanner/kernel_table.h"
#include "scanner/partition_boundaries.h"

namespace tavrik {
namespace {

// The first target index i in [1, n) with partition_target(i) > at, or n.
uint64_t first_target_after(uint64_t at, uint64_t len, uint64_t n) {
    // Binary search, which needs partition_target to be non-decreasing in i. The answer stays
    // within [lo, hi] and hi = n stands for none, so n = 1 returns 1 without a probe.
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

// Adds the record ends a reading finds to its count.
struct CountSink {
    // This sink takes counts in bulk through add() and has no query() or end(), since a count
    // needs no offsets.
    static constexpr bool kCounts = true;
    uint64_t& count;
    void add(uint64_t n) noexcept { count += n; }
};

// In-process segments always have an outcome for the state they are entered in.
IoError no_outcome(size_t) {
    fail_internal("CSV segment entered in a state it cannot be in");
}

} // namespace

// The order matters beyond this file: decode_csv_summary compares stored entries with this list
// position by position. The longest list has eight states (4 + 1 + 2 + 1), as the two byte-order
// mark states belong to different offsets.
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

// The initializers follow the members' declaration order, since n_ feeds the target indices and
// first_target_ feeds readings_. Capping n_ at len means that count = 10 over 3 bytes works with 3
// parts. With a zero count or length both indices are 0, so no target is looked for and just the
// first end and an end at end_ are recorded. The starting query is begin_, the value next_query
// gives while nothing is found.
CsvSegmentReader::CsvSegmentReader(CsvDialect d, uint64_t begin, uint64_t end, uint64_t len,
                                   uint64_t count)
    : d_(d), kernel_(detail::active_csv_kernel()), begin_(begin), end_(end), len_(len),
      n_(std::min(count, len)), first_target_(n_ == 0 ? 0 : first_target_after(begin, len, n_)),
      end_target_(n_ == 0 ? 0 : first_target_after(end, len, n_)),
      readings_(d, begin, begin, Targets{false, first_target_}) {}

// The first record end, then the targets' answers, then whether one falls at the very end.
uint64_t CsvSegmentReader::next_query(const Readings::Entry& e) const noexcept {
    // A record can end at begin_ itself, when the segment before left a "\r" pending, so the
    // search starts there and not one byte later.
    if (!e.data.first_found) return begin_;
    if (e.data.target < end_target_) return partition_target(e.data.target, len_, n_);
    return e.out.ends_at_end ? detail::kNoQuery : end_;
}

// After a merge several entries follow one reading, each with its own progress, so an end that
// serves one may lie below another's query and is tested per entry. The new query is the least
// over those entries; a larger one could pass over an end that one of them needs.
void CsvSegmentReader::record(size_t reading, uint64_t end) {
    uint64_t query = detail::kNoQuery;
    for (Readings::Entry& e : readings_.entries()) {
        if (e.reading != reading) continue;
        if (end >= next_query(e)) {
            if (!e.data.first_found) {
                e.data.first_found = true;
                e.out.first_end = end;
            }
            // One end can answer several targets but is stored once: with targets 10, 20 and 40,
            // an end at 25 adds one answer, moves past two targets and leaves 40 as the next
            // query.
            while (e.data.target < end_target_ &&
                   partition_target(e.data.target, len_, n_) <= end) {
                if (e.out.answers.empty() || e.out.answers.back() != end)
                    e.out.answers.push_back(end);
                ++e.data.target;
            }
            if (end == end_) e.out.ends_at_end = true;
        }
        query = std::min(query, next_query(e));
    }
    readings_.sink(reading) = query;
}

void CsvSegmentReader::feed(Bytes piece) {
    auto read = [this](size_t h, Bytes bytes) {
        struct Sink {
            CsvSegmentReader& reader;
            size_t h;
            uint64_t query() const noexcept { return reader.readings_.sink(h); }
            void end(uint64_t at) { reader.record(h, at); }
        } sink{*this, h};
        detail::read_csv_piece(kernel_, d_, readings_.scan(h), bytes, sink);
    };
    // When readings merge, the entries keep their Targets unchanged, because progress belongs to
    // the entry. The surviving reading takes the smaller of the two queries, so that the entries
    // of both are still served.
    readings_.feed(
        piece, read, [](uint64_t, uint64_t, Targets&) {},
        [](uint64_t& into, uint64_t from) { into = std::min(into, from); });
    for (Readings::Entry& e : readings_.entries())
        e.out.target_unanswered = e.data.target < end_target_;
}

void CsvSegmentReader::feed_all(Bytes data) {
    detail::feed_in_merge_pieces(data, [this](Bytes piece) { feed(piece); });
}

const CsvOutcome* CsvSegmentReader::outcome(CsvState entry) const {
    const Readings::Entry* e = readings_.find(entry);
    return e == nullptr ? nullptr : &e->out;
}

CsvSegmentCounter::CsvSegmentCounter(CsvDialect d, uint64_t begin)
    : d_(d), kernel_(detail::active_csv_kernel()), readings_(d, begin, 0, 0) {}

void CsvSegmentCounter::feed(Bytes piece) {
    // back() on an empty piece would be undefined, and last_byte_ must keep the last byte really
    // read.
    if (piece.empty()) return;
    auto read = [this](size_t h, Bytes bytes) {
        CountSink sink{readings_.sink(h)};
        detail::read_csv_piece(kernel_, d_, readings_.scan(h), bytes, sink);
    };
    // The base makes up for the switch to another reading's count. If a reading at 5 joins one at
    // 3, the base grows by 2; when the survivor reaches 10 the entry has 12, its own 5 plus the 7
    // since. Joining the other way round wraps the base below zero, and the unsigned sum still
    // comes out right. The survivor's own count must therefore stay untouched.
    readings_.feed(
        piece, read, [](uint64_t into, uint64_t from, uint64_t& base) { base += from - into; },
        [](uint64_t&, uint64_t) {});
    for (Readings::Entry& e : readings_.entries())
        e.out.ends = e.data + readings_.sink(e.reading);
    last_byte_ = piece.back();
}

void CsvSegmentCounter::feed_all(Bytes data) {
    detail::feed_in_merge_pieces(data, [this](Bytes piece) { feed(piece); });
}

const CsvOutcome* CsvSegmentCounter::outcome(CsvState entry) const {
    const Readings::Entry* e = readings_.find(entry);
    return e == nullptr ? nullptr : &e->out;
}

// A record ends at len when the data ends in a newline read outside quotes (the only byte that
// leaves a reading at a field's start by ending a record) or in a "\r" still pending there.
Result<uint64_t, IoError> compose_csv_counts(std::span<const CsvSegmentCounter* const> segments,
                                             uint64_t len) {
    uint64_t ends = 0;
    std::optional<uint8_t> last;
    const auto state = compose_csv(
        segments.size(), [&](size_t k, CsvState entry) { return segments[k]->outcome(entry); },
        [&](size_t k, const CsvOutcome& o) {
            ends += o.ends;
            // An empty segment has no last byte and leaves the earlier one in place.
            if (segments[k]->last_byte()) last = segments[k]->last_byte();
        },
        no_outcome);
    if (!state) return unexpected(std::move(state.error()));
    // The pending "\r" is a record end that no segment has counted. It falls at len, so there is
    // no unfinished record to add.
    if (*state == CsvState::AfterCr) return ends + 1;
    const bool ends_at_len = *state == CsvState::FieldStart && last == uint8_t{'\n'};
    // "a\nb" has one end and a rest, which gives 2; "a\nb\n" has two ends and no rest, also 2;
    // empty data gives 0.
    return ends + (len != 0 && !ends_at_len ? 1 : 0);
}

Result<Ranges, IoError> compose_csv_segments(std::span<const CsvSegmentReader* const> segments,
                                             uint64_t len, uint64_t count) {
    std::vector<uint64_t> cuts;
    auto cut = [&](uint64_t at) {
        if (cuts.empty() || cuts.back() != at) cuts.push_back(at);
    };
    bool pending = false; // a target still waits for a record end
    const auto state = compose_csv(
        segments.size(), [&](size_t k, CsvState entry) { return segments[k]->outcome(entry); },
        [&](size_t, const CsvOutcome& o) {
            // A segment's first end comes before its other answers, so handling it first keeps the
            // cuts rising. A target at 95 left open by [0, 100) is answered by a first end of 130
            // in the next segment; if 130 is also that segment's first answer, cut() drops the
            // repeat.
            if (pending && o.first_end != CsvOutcome::kNone) {
                cut(o.first_end);
                pending = false;
            }
            for (uint64_t a : o.answers)
                cut(a);
            if (o.target_unanswered) pending = true;
        },
        no_outcome);
    if (!state) return unexpected(std::move(state.error()));
    // No segment reports a "\r" at the very end of the data, so a target still waiting for it gets
    // its cut here.
    if (*state == CsvState::AfterCr && pending) cut(len);
    // This comes after the state check, so that data ending inside quotes is an error even when
    // count is 0.
    if (len == 0 || count == 0) return Ranges{};
    return ranges_from_boundaries(len, cuts);
}

unsigned csv_segment_count(uint64_t len, unsigned threads) noexcept {
    const unsigned workers = thread_count(threads);
    if (workers < 2 || len < 2 * kCsvMinSegmentBytes) return 1;
    // The division rounds down, so segments keep at least the minimum length on average: 5.5 MiB
    // with 8 workers gives 5 segments.
    return static_cast<unsigned>(std::min<uint64_t>(workers, len / kCsvMinSegmentBytes));
}

std::vector<uint64_t> csv_even_splits(uint64_t len, unsigned parts) {
    std::vector<uint64_t> splits;
    for (unsigned k = 1; k < parts; ++k) {
        const uint64_t at = partition_target(k, len, parts);
        // With fewer bytes than parts, targets can repeat or fall on 0 or len. Those are dropped,
        // so the list can be shorter than parts - 1.
        if (at > 0 && at < len && (splits.empty() || splits.back() < at)) splits.push_back(at);
    }
    return splits;
}

namespace {

// The bounds of the segments of len bytes cut at `splits`: 0, the splits inside (0, len), len.
std::vector<uint64_t> segment_bounds(uint64_t len, std::span<const uint64_t> splits) {
    // Repeated, falling or outside splits are skipped: len = 100 with splits 0, 40, 40, 100 gives
    // 0, 40, 100. Empty data gives 0, 0, one empty segment, so there is at least one reading to
    // compose.
    std::vector<uint64_t> bounds{0};
    for (uint64_t s : splits)
        if (s > bounds.back() && s < len) bounds.push_back(s);
    bounds.push_back(len);
    return bounds;
}

// Runs feed(k) for every segment on threads; the first failure, in segment order.
template <class Feed> std::optional<IoError> feed_on_threads(size_t parts, Feed&& feed) {
    // Every segment writes to its own slots, so the threads need no lock. Exceptions are kept and
    // rethrown on the calling thread, and scanning the slots in order makes the reported failure
    // independent of which thread finished first.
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

namespace {

// Makes one reading per segment of len bytes cut at `splits` with make(begin, end), feeds each on
// a thread of its own through feed(begin, end, reading), and composes them, in segment order,
// with compose(readings): the first failing segment's error, else the composition.
template <class Reading, class Make, class Feed, class Compose>
auto read_on_threads(uint64_t len, std::span<const uint64_t> splits, Make&& make, Feed&& feed,
                     Compose&& compose) -> decltype(compose(std::span<const Reading* const>())) {
    const std::vector<uint64_t> bounds = segment_bounds(len, splits);
    const size_t parts = bounds.size() - 1;
    std::vector<std::unique_ptr<Reading>> readings;
    for (size_t k = 0; k < parts; ++k)
        readings.push_back(make(bounds[k], bounds[k + 1]));
    // A failed feed returns before composing, since a reading that missed bytes would give a wrong
    // exit state.
    if (auto e = feed_on_threads(
            parts, [&](size_t k) { return feed(bounds[k], bounds[k + 1], *readings[k]); }))
        return unexpected(std::move(*e));
    std::vector<const Reading*> order;
    for (const auto& r : readings)
        order.push_back(r.get());
    // The readings are owned by this function and die when it returns, so the composed result must
    // not point into them.
    return compose(std::span<const Reading* const>(order));
}

} // namespace

Result<uint64_t, IoError> count_csv_segments(CsvDialect d, uint64_t len,
                                             std::span<const uint64_t> splits,
                                             const CsvCountFeed& feed) {
    return read_on_threads<CsvSegmentCounter>(
        len, splits,
        [&](uint64_t begin, uint64_t) { return std::make_unique<CsvSegmentCounter>(d, begin); },
        feed,
        [&](std::span<const CsvSegmentCounter* const> c) { return compose_csv_counts(c, len); });
}

Result<Ranges, IoError> read_csv_segments(CsvDialect d, uint64_t len, uint64_t count,
                                          std::span<const uint64_t> splits,
                                          const CsvSegmentFeed& feed) {
    return read_on_threads<CsvSegmentReader>(
        len, splits,
        [&](uint64_t begin, uint64_t end) {
            return std::make_unique<CsvSegmentReader>(d, begin, end, len, count);
        },
        feed,
        [&](std::span<const CsvSegmentReader* const> r) {
            return compose_csv_segments(r, len, count);
        });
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
    // Fewer than two parts have no inner cut to find, so one thread is enough. The data is still
    // read to its end, because an unterminated quote must be reported.
    if (const unsigned parts = csv_segment_count(data.size(), count >= 2 ? threads : 1); parts > 1)
        return cut_csv_segments(data, count, d, csv_even_splits(data.size(), parts));
    CsvPartitionCuts cuts(data.size(), count, d);
    cuts.feed(data);
    return cuts.finish();
}

} // namespace tavrik
