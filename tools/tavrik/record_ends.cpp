/*
 * Drives the library's record end reader over data that comes in pieces. feed hands the pieces
 * over in order, and finish follows the last one to collect an end still waiting. Failures there
 * go to library_failed, except an unterminated quote, which finish returns as text.
 */
#include "tavrik/record_ends.h"

#include <algorithm>

#include "tavrik/errors.h"

namespace tavrik::cli {

namespace {

[[noreturn]] void library_failed(const char* what) {
    const char* why = tavrik_last_error();
    work_error(std::string(what) + ": " + (why != nullptr ? why : "failed"));
}

} // namespace

RecordEnds::RecordEnds(const RecordRule& rule) : ends_(tavrik_record_ends_new(rule.get())) {
    if (ends_ == nullptr) library_failed("reading records");
}

size_t RecordEnds::feed(const char* data, size_t len, size_t most, size_t& found, uint64_t& last) {
    // Only the last end of each batch is kept; a small batch costs little.
    constexpr size_t batch = 4096;
    uint64_t ends[batch];
    size_t done = 0;
    found = 0;
    while (done < len && found < most) {
        size_t got = 0, used = 0;
        // Asking for at most most - found keeps the total within most: with most at 5000, a full
        // first batch of 4096 leaves 904 to ask for.
        if (tavrik_record_ends_feed(ends_, reinterpret_cast<const uint8_t*>(data) + done,
                                    len - done, ends, std::min(batch, most - found), &got,
                                    &used) != 0)
            library_failed("reading records");
        done += used;
        if (got > 0) last = ends[got - 1];
        found += got;
    }
    return done;
}

// An empty result with error untouched means no end was waiting; with an unterminated quote, error
// holds the message.
std::optional<uint64_t> RecordEnds::finish(std::string& error) {
    uint64_t end = 0;
    size_t found = 0;
    if (tavrik_record_ends_finish(ends_, &end, &found) != 0) {
        if (tavrik_last_error_kind() != TAVRIK_ERROR_UNTERMINATED_QUOTE)
            library_failed("reading records");
        error = tavrik_last_error();
        return std::nullopt;
    }
    if (found == 0) return std::nullopt;
    return end;
}

uint64_t RecordEnds::consumed() const {
    uint64_t offset = 0;
    tavrik_record_ends_state(ends_, &offset);
    return offset;
}

} // namespace tavrik::cli
