// One reading's way through a piece of CSV data: the block loop that every reader of record ends
// shares (CsvRecordEnds, and each reading of a segment read from every entry state), with what
// it finds handed to a sink.
//
// A sink that reports record ends gives
//   uint64_t query()       the offset the next end it wants must reach: kNoQuery for none (the
//                          data is still read), kStop to stop at the end of the current block
//   void end(uint64_t at)  a record end at or after query(), which query() then moves past
// A counting sink (static constexpr bool kCounts = true) gives instead
//   void add(uint64_t n)   n more record ends
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/byte_range.h"
#include "scanner/byte_search.h"
#include "scanner/csv_machine.h"

namespace tavrik::detail {

inline constexpr uint64_t kNoQuery = UINT64_MAX;
inline constexpr uint64_t kStop = UINT64_MAX - 1;

template <class Sink>
concept CountingSink = requires {
    requires Sink::kCounts;
};

// Reads `piece`, the bytes at s.offset, from s on, through kernel k; s is the reading after it.
template <class Sink>
void read_csv_piece(const CsvKernel& k, const CsvDialect& d, CsvScan& s, Bytes piece, Sink& sink) {
    const uint8_t* p = piece.data();
    size_t left = piece.size();
    while (left != 0) {
        if constexpr (!CountingSink<Sink>)
            if (sink.query() == kStop) break;
        // Inside quotes nothing happens before the next quote: a reading that is there in data
        // without quotes (a segment's reading that entered inside quotes, most often) costs a
        // byte search.
        if (s.state == CsvState::Quoted && !d.has_escape) {
            const size_t at = find_byte_in_slice(Bytes(p, left), d.quote);
            const size_t skip = at == npos ? left : at;
            p += skip;
            left -= skip;
            s.offset += skip;
            if (left == 0) break;
        }
        if constexpr (CountingSink<Sink>) {
            // Whole blocks counted by the kernel, then the bytes after them.
            if (const size_t blocks = left / 64; blocks != 0) {
                sink.add(k.count(p, blocks, d, s));
                p += 64 * blocks;
                left -= 64 * blocks;
                continue;
            }
            if (csv_end_owed(s, p[0])) sink.add(1);
            sink.add(static_cast<uint64_t>(__builtin_popcountll(k.block(p, left, d, s))));
            break;
        } else {
            // Whole blocks go through the skim loop: up to the block that holds the query, or,
            // once the query is due, up to the first block with a record end.
            uint64_t query = sink.query();
            const bool due = query != kNoQuery && query <= s.offset + 64;
            size_t blocks = left / 64;
            if (!due && query != kNoQuery)
                blocks =
                    static_cast<size_t>(std::min<uint64_t>(blocks, (query - 1 - s.offset) / 64));
            if (blocks != 0) {
                const size_t took = k.skim(p, blocks, d, &s, 1, due ? 1 : 0);
                p += 64 * took;
                left -= 64 * took;
                if (took == blocks) continue;
            }
            const size_t n = std::min<size_t>(left, 64);
            const uint64_t at = s.offset;
            if (csv_end_owed(s, p[0]) && at >= query) sink.end(at);
            for (uint64_t ends = k.block(p, n, d, s); ends != 0; ends &= ends - 1) {
                query = sink.query();
                if (query == kNoQuery || query == kStop || at + 64 < query) break;
                const uint64_t end = at + 1 + static_cast<uint64_t>(__builtin_ctzll(ends));
                if (end >= query) sink.end(end);
            }
            p += n;
            left -= n;
        }
    }
}

} // namespace tavrik::detail
