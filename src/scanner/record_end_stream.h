// Record ends of data that arrives piece by piece, by the same one left-to-right reading from
// the first byte that cuts whole files: a delimiter pattern's occurrences are read without
// overlap (so "\n\n" in "\n\n\n" ends one record, at 2), and CSV carries its quote state from
// piece to piece.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/byte_range.h"
#include "common/io_error.h"
#include "common/result.h"
#include "scanner/byte_search.h"
#include "scanner/csv_records.h"

namespace tavrik {

class RecordEndStream {
    // The first d in slice, or npos: short records are found by a few plain compares before the
    // vector search is worth its set-up.
    static size_t next_byte(Bytes slice, uint8_t d) noexcept {
        const size_t probe = slice.size() < 16 ? slice.size() : 16;
        for (size_t i = 0; i < probe; ++i)
            if (slice[i] == d) return i;
        if (probe == slice.size()) return npos;
        const size_t at = find_byte_in_slice(slice.subspan(probe), d);
        return at == npos ? npos : probe + at;
    }

  public:
    // A stream of records that end after each occurrence of pattern (not empty; copied).
    explicit RecordEndStream(Bytes pattern);
    // A stream of CSV records.
    explicit RecordEndStream(CsvDialect dialect);

    enum class Position { RecordStart, InRecord, InQuotedField };

    // Reads on in data, the stream's next bytes. on_end(end) is called with each record end
    // found (the offset just past the record, rising) and returns whether to go on. When it
    // says stop, reading stops right at that end and the bytes after it are left unread.
    // Returns how many bytes of data were read.
    template <class OnEnd> size_t feed(Bytes data, OnEnd&& on_end);

    // After the last byte: the record end still pending (CSV data ending in "\r"), if any, or
    // the error of data that ends inside a quoted field.
    Result<std::optional<uint64_t>, IoError> finish();

    // Back to offset 0, as new.
    void reset();

    uint64_t offset() const noexcept { return offset_; }
    Position position() const noexcept;

  private:
    // Finds the next occurrence of the pattern that begins at or after next_, among the bytes
    // held back from earlier pieces and the first bytes of data; its end, or nullopt.
    std::optional<uint64_t> straddling_end(Bytes data) const;
    void hold_back(Bytes data, uint64_t data_offset);

    std::vector<uint8_t> pattern_;
    std::optional<CsvRecordEnds> csv_;
    CsvDialect dialect_;
    uint64_t offset_ = 0;   // bytes read so far
    uint64_t last_end_ = 0; // the latest record end found
    // Pattern: where the next occurrence may begin, and the bytes read at or after it that an
    // occurrence may still start in (fewer than the pattern's length).
    uint64_t next_ = 0;
    std::vector<uint8_t> held_;
};

template <class OnEnd> size_t RecordEndStream::feed(Bytes data, OnEnd&& on_end) {
    const uint64_t base = offset_;
    if (csv_) {
        // The scanner stops within a block of the end that filled the caller's array and is
        // restarted at that end, where every field is closed. Between pieces it keeps asking for
        // the end after the last one.
        std::optional<uint64_t> stop_at;
        csv_->feed(data, [&](uint64_t end) {
            if (stop_at) return CsvRecordEnds::kStop;
            last_end_ = end;
            if (!on_end(end)) {
                stop_at = end;
                return CsvRecordEnds::kStop;
            }
            return end;
        });
        if (stop_at) {
            csv_->restart_at(*stop_at);
            csv_->set_query(*stop_at);
            offset_ = *stop_at;
            return static_cast<size_t>(*stop_at - base);
        }
        offset_ = base + data.size();
        return data.size();
    }

    const uint64_t len = pattern_.size();
    uint64_t from = 0; // where in data the search goes on
    if (!held_.empty()) {
        if (const std::optional<uint64_t> end = straddling_end(data)) {
            held_.clear();
            next_ = last_end_ = *end;
            from = *end - base;
            if (!on_end(*end)) {
                offset_ = *end;
                return static_cast<size_t>(from);
            }
        }
    }
    if (next_ > base) from = next_ - base;
    while (from + len <= data.size()) {
        const Bytes rest = data.subspan(from);
        const size_t at =
            len == 1 ? next_byte(rest, pattern_[0]) : find_pattern_in_slice(rest, Bytes(pattern_));
        if (at == npos) break;
        const uint64_t end = base + from + at + len;
        next_ = last_end_ = end;
        from = end - base;
        if (!on_end(end)) {
            held_.clear();
            offset_ = end;
            return static_cast<size_t>(from);
        }
    }
    hold_back(data, base);
    offset_ = base + data.size();
    return data.size();
}

} // namespace tavrik
