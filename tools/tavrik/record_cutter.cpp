#include "tavrik/record_cutter.h"

#include <algorithm>
#include <cstring>
#include <string.h> // memrchr, memmem

namespace tavrik::cli {

RecordCutter::RecordCutter(const RecordRule& rule) : rule_(rule) {}

void RecordCutter::advance(const char* data, uint64_t base, size_t len) {
    if (!rule_.csv && rule_.delimiter.size() == 1) {
        // Every occurrence of a single byte ends a record: only the last one matters.
        const size_t from = static_cast<size_t>(std::max(read_, base) - base);
        if (from < len) {
            if (const void* hit = ::memrchr(data + from, rule_.delimiter[0], len - from))
                last_end_ = base + static_cast<uint64_t>(static_cast<const char*>(hit) - data) + 1;
        }
        read_ = std::max(read_, base + len);
        return;
    }
    uint64_t unlimited = UINT64_MAX;
    advance_records(data, base, len, unlimited);
}

bool RecordCutter::advance_records(const char* data, uint64_t base, size_t len,
                                   uint64_t& remaining) {
    if (remaining == 0) return true;
    if (rule_.csv) return advance_csv(data, base, len, remaining);
    if (rule_.delimiter.size() == 1) return advance_bytes(data, base, len, remaining);
    return advance_pattern(data, base, len, remaining);
}

bool RecordCutter::advance_bytes(const char* data, uint64_t base, size_t len, uint64_t& remaining) {
    size_t i = static_cast<size_t>(std::max(read_, base) - base);
    while (i < len) {
        const void* hit = std::memchr(data + i, rule_.delimiter[0], len - i);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const char*>(hit) - data) + 1;
        last_end_ = base + i;
        if (--remaining == 0) {
            read_ = last_end_;
            return true;
        }
    }
    read_ = std::max(read_, base + len);
    return false;
}

bool RecordCutter::advance_pattern(const char* data, uint64_t base, size_t len,
                                   uint64_t& remaining) {
    const std::string& d = rule_.delimiter;
    size_t i = static_cast<size_t>(std::max(next_, base) - base);
    while (i < len) {
        const void* hit = ::memmem(data + i, len - i, d.data(), d.size());
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const char*>(hit) - data) + d.size();
        last_end_ = next_ = base + i;
        if (--remaining == 0) return true;
    }
    // No occurrence begins before the last d.size() - 1 bytes; the next may straddle them.
    if (base + len >= d.size()) next_ = std::max(next_, base + len - d.size() + 1);
    return false;
}

bool RecordCutter::advance_csv(const char* data, uint64_t base, size_t len, uint64_t& remaining) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    const uint8_t quote = rule_.quote, separator = rule_.separator;
    size_t i = static_cast<size_t>(std::max(read_, base) - base);
    // A record ended just before offset `at`; true when that was the last one wanted.
    auto ended = [&](uint64_t at) {
        last_end_ = at;
        if (--remaining != 0) return false;
        read_ = at;
        return true;
    };
    // A byte outside a quoted field, after the first byte of its field.
    auto plain = [&](uint8_t c, size_t at) {
        if (c == separator) {
            state_ = Csv::field_start;
        } else if (c == '\n') {
            state_ = Csv::field_start;
            return ended(base + at + 1);
        } else if (c == '\r') {
            state_ = Csv::cr; // the record ends after the '\r', or after a '\n' that follows it
        } else {
            state_ = Csv::unquoted;
        }
        return false;
    };
    for (; i < len; ++i) {
        const uint8_t c = p[i];
        switch (state_) {
        case Csv::cr:
            state_ = Csv::field_start;
            if (c == '\n') {
                if (ended(base + i + 1)) return true;
                continue;
            }
            if (ended(base + i)) return true;
            [[fallthrough]];
        case Csv::field_start:
            if (c == quote) {
                state_ = Csv::quoted;
                quote_start_ = base + i;
                continue;
            }
            if (plain(c, i)) return true;
            continue;
        case Csv::unquoted:
            if (plain(c, i)) return true;
            continue;
        case Csv::quoted: {
            // Newlines and separators are data here; only the next quote matters.
            const void* q = std::memchr(p + i, quote, len - i);
            if (q == nullptr) {
                i = len - 1;
                continue;
            }
            i = static_cast<size_t>(static_cast<const uint8_t*>(q) - p);
            state_ = Csv::quote_in_quoted;
            continue;
        }
        case Csv::quote_in_quoted:
            // A second quote is an escaped quote; anything else follows a closed field and is
            // read as in an unquoted one.
            if (c == quote) {
                state_ = Csv::quoted;
                continue;
            }
            if (plain(c, i)) return true;
            continue;
        }
    }
    read_ = std::max(read_, base + len);
    return false;
}

std::string RecordCutter::end_of_data_error() const {
    if (!rule_.csv || state_ != Csv::quoted) return {};
    return "unterminated quoted field: the quote at offset " + std::to_string(quote_start_) +
           " never closes";
}

} // namespace tavrik::cli
