// Streaming record ends: the record rule applied to data fed piece by piece.
#include <cstdint>
#include <optional>

#include "ffi/guard.h"
#include "ffi/record_rule.h"
#include "scanner/record_end_stream.h"
#include "tavrik.h"

// The handle holds the stream by value, so what is carried from one feed to the next lives here
// and goes with the single delete in tavrik_record_ends_free.
struct tavrik_record_ends {
    tavrik::RecordEndStream stream;
};

using namespace tavrik;

extern "C" {

TAVRIK_API tavrik_record_ends* tavrik_record_ends_new(const tavrik_record_rule* rule) {
    return guarded("tavrik_record_ends_new", static_cast<tavrik_record_ends*>(nullptr),
                   [&]() -> tavrik_record_ends* {
                       // When this yields nothing, read_record_rule has already set the message,
                       // so the null return adds none.
                       const std::optional<RecordRule> r = read_record_rule(rule);
                       if (!r) return nullptr;
                       // The kind of rule picks the stream's constructor once; no later call on
                       // the handle takes a rule.
                       if (r->csv()) return new tavrik_record_ends{RecordEndStream(r->dialect())};
                       return new tavrik_record_ends{RecordEndStream(r->delimiter())};
                   });
}

TAVRIK_API void tavrik_record_ends_free(tavrik_record_ends* ends) {
    // Deleting null does nothing, so a null handle is accepted.
    delete ends;
}

TAVRIK_API int32_t tavrik_record_ends_feed(tavrik_record_ends* ends, const uint8_t* data,
                                           size_t len, uint64_t* out_ends, size_t capacity,
                                           size_t* out_found, size_t* out_consumed) {
    return guarded("tavrik_record_ends_feed", int32_t{-1}, [&]() -> int32_t {
        // The first failing check wins, and a failure leaves out_found and out_consumed unwritten.
        // Null data passes with len 0, and null out_ends passes with capacity 0.
        const char* e = ends == nullptr               ? "ends is null"
                        : data == nullptr && len != 0 ? "data is null with non-zero len"
                        : out_found == nullptr        ? "out_found is null"
                        : out_consumed == nullptr     ? "out_consumed is null"
                        : out_ends == nullptr && capacity != 0
                            ? "out_ends is null with non-zero capacity"
                            : nullptr;
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        size_t found = 0;
        // Null out_ends asks only for the number of ends: the callback then stores nothing and
        // returns true for each one.
        const bool count_only = out_ends == nullptr;
        *out_consumed = ends->stream.feed(Bytes(data, len), [&](uint64_t end) {
            if (count_only) {
                ++found;
                return true;
            }
            out_ends[found++] = end;
            // With capacity 2, the first end gives 1 < 2 and the second 2 < 2, so false is
            // returned with the end that fills the array.
            return found < capacity;
        });
        *out_found = found;
        return 0;
    });
}

TAVRIK_API int32_t tavrik_record_ends_finish(tavrik_record_ends* ends, uint64_t* out_end,
                                             size_t* out_found) {
    return guarded("tavrik_record_ends_finish", int32_t{-1}, [&]() -> int32_t {
        const char* e = ends == nullptr        ? "ends is null"
                        : out_end == nullptr   ? "out_end is null"
                        : out_found == nullptr ? "out_found is null"
                                               : nullptr;
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        auto pending = ends->stream.finish();
        // The result has two levels: an error, or a success that may hold no end. An error leaves
        // both outputs untouched.
        if (!pending) {
            set_error({}, pending.error());
            return -1;
        }
        *out_found = pending.value() ? 1 : 0;
        // out_end is written only when there is an end, so a caller must see 1 in out_found before
        // reading it.
        if (pending.value()) *out_end = *pending.value();
        return 0;
    });
}

TAVRIK_API uint32_t tavrik_record_ends_state(const tavrik_record_ends* ends, uint64_t* out_offset) {
    // A null handle is answered like a stream at its start, with offset 0 and no error set.
    if (ends == nullptr) {
        if (out_offset != nullptr) *out_offset = 0;
        return TAVRIK_AT_RECORD_START;
    }
    if (out_offset != nullptr) *out_offset = ends->stream.offset();
    switch (ends->stream.position()) {
    case RecordEndStream::Position::RecordStart:
        return TAVRIK_AT_RECORD_START;
    case RecordEndStream::Position::InRecord:
        return TAVRIK_IN_RECORD;
    case RecordEndStream::Position::InQuotedField:
        return TAVRIK_IN_QUOTED_FIELD;
    }
    // Reached only if position() holds none of the three values above; the answer then does not
    // claim a record boundary.
    return TAVRIK_IN_RECORD;
}

TAVRIK_API void tavrik_record_ends_reset(tavrik_record_ends* ends) {
    if (ends != nullptr) ends->stream.reset();
}

} // extern "C"
