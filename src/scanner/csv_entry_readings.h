// The readings of one segment of CSV data from every state a reading can be in where it begins
// (its entry states). Whether a newline ends a record depends on that state, which only the
// segments before decide; so each is read, and two readings that come to the same state merge:
// from then on one goes on for the entries of both. Most data brings that about within a field or
// two, and a reading inside quotes of data without quotes goes on at the cost of a byte search.
//
// Each reading carries a sink state R (what its sink needs between pieces), each entry a payload
// E and the outcome it has come to so far.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/byte_range.h"
#include "scanner/csv_outcome.h"

namespace tavrik {

// The states a reading can be in at offset `at` of data read by the dialect, in a fixed order.
std::vector<CsvState> csv_entry_states(const CsvDialect& d, uint64_t at);

namespace detail {

// Pieces between merges of the readings: small enough that readings that met stop costing
// soon, large enough that each reading runs through whole stretches of blocks.
inline constexpr size_t kCsvMergePiece = 64 * 1024;

// Two readings in one state go on alike, unless they are in (or may go back into) different
// quoted fields.
inline bool csv_same_reading(const CsvScan& a, const CsvScan& b) noexcept {
    return a.state == b.state && (!csv_keeps_field(a.state) || a.open_quote == b.open_quote);
}

template <class R, class E> class CsvEntryReadings {
  public:
    struct Entry {
        CsvState state;
        uint8_t reading; // which reading it follows now
        E data;
        CsvOutcome out;
    };

    CsvEntryReadings(const CsvDialect& d, uint64_t begin, R sink, E data) {
        for (CsvState s : csv_entry_states(d, begin)) {
            Entry e{s, static_cast<uint8_t>(live_), data, {}};
            e.out.entry = s;
            e.out.exit = s;
            entries_.push_back(std::move(e));
            scans_[live_] = CsvScan{s, begin, CsvOutcome::kNone};
            sinks_[live_] = sink;
            ++live_;
        }
    }

    size_t live() const noexcept { return live_; }
    CsvScan& scan(size_t h) noexcept { return scans_[h]; }
    R& sink(size_t h) noexcept { return sinks_[h]; }
    std::vector<Entry>& entries() noexcept { return entries_; }

    // The entry of state s, or null when no reading can enter in it.
    const Entry* find(CsvState s) const noexcept {
        for (const Entry& e : entries_)
            if (e.state == s) return &e;
        return nullptr;
    }

    // Reads the piece with every live reading, read(h, piece) reading it with reading h, then
    // merges those that came to one state: join(into, from, data) for each entry that moves from
    // the reading whose sink is `from` to the one whose sink is `into`, then join_sinks(into,
    // from). At the end each entry's outcome has its reading's exit.
    template <class Read, class Join, class JoinSinks>
    void feed(Bytes piece, Read&& read, Join&& join, JoinSinks&& join_sinks) {
        for (size_t h = 0; h < live_; ++h)
            read(h, piece);
        for (size_t i = 0; i < live_; ++i) {
            for (size_t j = i + 1; j < live_;) {
                if (!csv_same_reading(scans_[i], scans_[j])) {
                    ++j;
                    continue;
                }
                const size_t last = live_ - 1;
                for (Entry& e : entries_) {
                    if (e.reading == j) {
                        join(sinks_[i], sinks_[j], e.data);
                        e.reading = static_cast<uint8_t>(i);
                    }
                    if (e.reading == last) e.reading = static_cast<uint8_t>(j);
                }
                join_sinks(sinks_[i], sinks_[j]);
                scans_[j] = scans_[last];
                sinks_[j] = sinks_[last];
                --live_;
            }
        }
        for (Entry& e : entries_) {
            const CsvScan& s = scans_[e.reading];
            e.out.exit = s.state;
            e.out.open_quote = csv_keeps_field(s.state) ? s.open_quote : CsvOutcome::kNone;
        }
    }

  private:
    std::vector<Entry> entries_;
    std::array<CsvScan, kCsvStates> scans_{};
    std::array<R, kCsvStates> sinks_{};
    size_t live_ = 0;
};

// Feeds all of `data` through feed(piece), in pieces of kCsvMergePiece.
template <class Feed> void feed_in_merge_pieces(Bytes data, Feed&& feed) {
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(kCsvMergePiece, data.size() - at);
        feed(data.subspan(at, n));
        at += n;
    }
}

} // namespace detail
} // namespace tavrik
