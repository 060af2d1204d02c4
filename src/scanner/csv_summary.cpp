/*
 * Turns the reading of one CSV segment into a small byte record that can be stored or sent, and
 * joins such records into one range per segment. A segment is summarized and encoded where its
 * bytes are; the decoder checks the bytes against the expected dialect and rebuilds the summary;
 * the composer needs just the summaries, not the data. Encoder and decoder share the byte offsets,
 * the flag bits and the entry order of csv_entry_states, so a change to one of these must be made
 * on both sides and calls for a new format version.
 */
#include "scanner/csv_summary.h"

#include <algorithm>
#include <cstring>

#include "scanner/csv_compose.h"
#include "scanner/csv_segments.h"

namespace tavrik {
namespace {

// The wire numbers of the states are their enum values: pinned, since summaries outlive builds.
static_assert(static_cast<int>(CsvState::FieldStart) == 0 && static_cast<int>(CsvState::Bom2) == 9);
// The decoder accepts exit bytes below this count, which are the values 0 to 9 pinned above.
static_assert(kCsvStates == 10);

constexpr uint8_t kMagic[4] = {'T', 'V', 'K', 'S'};
// Dialect flags, stored in header byte 9. The doublequote bit is inverted, so 0 means doublequote
// without an escape, and 3 means an escape without doublequote.
constexpr uint8_t kFlagEscape = 1, kFlagNoDoublequote = 2;
// Entry flags, stored in the third byte of an entry. They tell a missing offset from a real offset
// of 0.
constexpr uint8_t kHasFirstEnd = 1, kEndsAtEnd = 2, kHasOpenQuote = 4;

// 32-bit FNV-1a. Skipping the checksum's own four bytes lets the encoder hash before filling them
// in and the decoder hash afterwards with the same result.
uint32_t fnv1a(Bytes bytes) noexcept {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The checksum field itself is read as zero.
        const uint8_t b = i >= 12 && i < 16 ? 0 : bytes[i];
        h = (h ^ b) * 16777619u;
    }
    return h;
}

// Writes the low byte first whatever the host's byte order: 0x0102 with width 2 becomes 02 01. The
// buffer must already reach at + width.
void put(std::vector<uint8_t>& out, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get(Bytes in, size_t at, size_t width) noexcept {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= uint64_t{in[at + i]} << (8 * i);
    return v;
}

uint8_t dialect_flags(const CsvDialect& d) noexcept {
    return static_cast<uint8_t>((d.has_escape ? kFlagEscape : 0) |
                                (d.doublequote ? 0 : kFlagNoDoublequote));
}

// The escape byte counts only when escapes are on. The encoder writes 0 for it otherwise, so a
// leftover value in one dialect must not make the two differ.
bool same_dialect(const CsvDialect& a, const CsvDialect& b) noexcept {
    return a.quote == b.quote && a.separator == b.separator && a.has_escape == b.has_escape &&
           (!a.has_escape || a.escape == b.escape) && a.doublequote == b.doublequote;
}

IoError bad(size_t index, const std::string& what) {
    return IoError::invalid_input("segment summary " + std::to_string(index) + " " + what);
}

} // namespace

// The reader must have been built for this dialect and offset and fed its whole segment, since an
// outcome is dereferenced for each entry state. Answers to targets are left out: they depend on a
// number of parts, which a summary does not have.
CsvSegmentSummary csv_summary_of(const CsvSegmentReader& reader, const CsvDialect& d,
                                 uint64_t offset, uint64_t length, bool ends_data) {
    CsvSegmentSummary s{d, offset, length, ends_data, {}};
    for (CsvState entry : csv_entry_states(d, offset)) {
        const CsvOutcome* o = reader.outcome(entry);
        CsvOutcome e;
        e.entry = entry;
        e.exit = o->exit;
        e.open_quote = o->open_quote;
        e.first_end = o->first_end;
        e.ends_at_end = o->ends_at_end;
        s.entries.push_back(e);
    }
    return s;
}

CsvSegmentSummary summarize_csv_segment(Bytes data, uint64_t offset, bool ends_data,
                                        const CsvDialect& d) {
    const uint64_t end = offset + data.size();
    // A count of 0 gives the reader no targets, leaving the first end, an end at the segment's end
    // and the exit state. The segment's end can then stand in for the unknown total length.
    CsvSegmentReader reader(d, offset, end, end, 0);
    reader.feed_all(data);
    return csv_summary_of(reader, d, offset, data.size(), ends_data);
}

std::vector<uint8_t> encode_csv_summary(const CsvSegmentSummary& s) {
    // The vector starts zeroed, and entry bytes 3 to 7 are left that way; the decoder rejects
    // other values there.
    std::vector<uint8_t> out(kCsvSummaryHeaderBytes + kCsvSummaryEntryBytes * s.entries.size());
    std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
    put(out, 4, kCsvSummaryVersion, 2);
    out[6] = s.dialect.quote;
    out[7] = s.dialect.separator;
    out[8] = s.dialect.has_escape ? s.dialect.escape : 0;
    out[9] = dialect_flags(s.dialect);
    out[10] = s.ends_data ? 1 : 0;
    out[11] = static_cast<uint8_t>(s.entries.size());
    put(out, 16, s.offset, 8);
    put(out, 24, s.length, 8);
    size_t at = kCsvSummaryHeaderBytes;
    for (const CsvOutcome& e : s.entries) {
        const bool first = e.first_end != CsvOutcome::kNone;
        const bool open = e.open_quote != CsvOutcome::kNone;
        out[at] = static_cast<uint8_t>(e.entry);
        out[at + 1] = static_cast<uint8_t>(e.exit);
        out[at + 2] =
            static_cast<uint8_t>((first ? kHasFirstEnd : 0) | (e.ends_at_end ? kEndsAtEnd : 0) |
                                 (open ? kHasOpenQuote : 0));
        put(out, at + 8, first ? e.first_end : 0, 8);
        put(out, at + 16, open ? e.open_quote : 0, 8);
        at += kCsvSummaryEntryBytes;
    }
    // The checksum goes in last, as it covers the header and all entries.
    put(out, 12, fnv1a(out), 4);
    return out;
}

Result<CsvSegmentSummary, IoError> decode_csv_summary(Bytes in, const CsvDialect& d, size_t index) {
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "(" + std::string.
    std::string size_text = "(";
    size_text += std::to_string(in.size());
    size_text += " bytes)";
    // The magic is tested before the length, so that foreign bytes are named as such and not as a
    // truncated summary. Fewer than four bytes fall through to the length test.
    if (in.size() >= 4 && !std::equal(std::begin(kMagic), std::end(kMagic), in.begin()))
        return unexpected(bad(index, "is not a segment summary (wrong magic)"));
    if (in.size() < 6) return unexpected(bad(index, "is truncated " + size_text));
    // The version is read from the first six bytes before the rest of the header is required,
    // since another version may have another header size.
    if (const uint64_t version = get(in, 4, 2); version != kCsvSummaryVersion)
        return unexpected(bad(index, "has format version " + std::to_string(version) +
                                         "; this library reads version " +
                                         std::to_string(kCsvSummaryVersion)));
    if (in.size() < kCsvSummaryHeaderBytes)
        return unexpected(bad(index, "is truncated " + size_text));
    const size_t count = in[11];
    const size_t expected = kCsvSummaryHeaderBytes + kCsvSummaryEntryBytes * count;
    if (in.size() < expected) return unexpected(bad(index, "is truncated " + size_text));
    if (in.size() > expected)
        return unexpected(
            bad(index, "has " + std::to_string(in.size() - expected) + " bytes past its end"));
    // This test needs the exact size settled first and precedes the use of the remaining fields,
    // so damaged bytes are reported as damage and not as a different rule.
    if (get(in, 12, 4) != fnv1a(in))
        return unexpected(bad(index, "is corrupt (its checksum does not match)"));

    CsvSegmentSummary s;
    const uint8_t flags = in[9];
    s.dialect = CsvDialect{in[6], in[7], in[8], (flags & kFlagEscape) != 0,
                           (flags & kFlagNoDoublequote) == 0};
    if ((flags & ~(kFlagEscape | kFlagNoDoublequote)) != 0 || !same_dialect(s.dialect, d))
        return unexpected(bad(index, "was made under a different rule"));
    s.offset = get(in, 16, 8);
    s.length = get(in, 24, 8);
    s.ends_data = in[10] == 1;
    const auto corrupt = [&](const char* why) {
        return unexpected(bad(index, std::string("is corrupt (") + why + ")"));
    };
    if (in[10] > 1) return corrupt("bad flags");
    // Written as a subtraction because offset + length could itself wrap. It makes the sum for
    // `end` below exact.
    if (s.length > UINT64_MAX - s.offset) return corrupt("its segment passes 2^64");
    const std::vector<CsvState> states = csv_entry_states(d, s.offset);
    if (states.size() != count) return corrupt("wrong number of entry states");
    const uint64_t end = s.offset + s.length;
    for (size_t k = 0; k < count; ++k) {
        const size_t at = kCsvSummaryHeaderBytes + kCsvSummaryEntryBytes * k;
        const uint8_t f = in[at + 2];
        // Entries must match the expected states in order, which also rules out duplicates and
        // gaps. The exit byte is checked before it is cast to the enum.
        if (in[at] != static_cast<uint8_t>(states[k]) || in[at + 1] >= kCsvStates ||
            (f & ~(kHasFirstEnd | kEndsAtEnd | kHasOpenQuote)) != 0 || get(in, at + 3, 5) != 0)
            return corrupt("bad entry state");
        CsvOutcome e;
        e.entry = states[k];
        e.exit = static_cast<CsvState>(in[at + 1]);
        e.ends_at_end = (f & kEndsAtEnd) != 0;
        if ((f & kHasFirstEnd) != 0) e.first_end = get(in, at + 8, 8);
        if ((f & kHasOpenQuote) != 0) e.open_quote = get(in, at + 16, 8);
        // A record end is an offset past a newline and may equal the segment's end, while a quote
        // is a byte inside it. For [100, 150) a first end of 150 passes and an open quote at 150
        // does not.
        const bool first_ok =
            e.first_end == CsvOutcome::kNone || (e.first_end >= s.offset && e.first_end <= end);
        const bool quote_ok =
            e.open_quote == CsvOutcome::kNone || (e.open_quote >= s.offset && e.open_quote < end);
        if (!first_ok || !quote_ok || (e.ends_at_end && e.first_end == CsvOutcome::kNone))
            return corrupt("an offset outside its segment");
        s.entries.push_back(e);
    }
    return s;
}

Result<Ranges, IoError> compose_csv_summaries(std::span<const CsvSegmentSummary> segments) {
    if (segments.empty()) return unexpected(IoError::invalid_input("count must be > 0"));
    for (size_t k = 0; k < segments.size(); ++k) {
        const CsvSegmentSummary& s = segments[k];
        // The segments must tile the data from offset 0: after one at 0 with length 100, the next
        // has to start at 100. A gap or an overlap is an error.
        const uint64_t want = k == 0 ? 0 : segments[k - 1].offset + segments[k - 1].length;
        if (s.offset != want)
            return unexpected(bad(
                k, "starts at " + std::to_string(s.offset) + ", not at " + std::to_string(want) +
                       (k == 0 ? " (the start of the data)" : " (where the one before it ends)")));
        if (s.ends_data != (k + 1 == segments.size()))
            return unexpected(bad(k, s.ends_data ? "ends the data but is not the last"
                                                 : "is the last but does not end the data"));
    }
    const uint64_t len = segments.back().offset + segments.back().length;
    // Starting at len gives an empty range to a segment that no later record end serves. It also
    // covers a "\r" pending at the very end, whose record ends at len.
    std::vector<uint64_t> cuts(segments.size(), len);
    std::vector<size_t> pending; // segments that wait for a record end
    bool boundary = true;        // a record ends (or the data begins) at the next segment's offset
    const auto state = compose_csv(
        segments.size(),
        [&](size_t k, CsvState entry) -> const CsvOutcome* {
            const auto& entries = segments[k].entries;
            const auto e = std::find_if(entries.begin(), entries.end(),
                                        [&](const CsvOutcome& x) { return x.entry == entry; });
            return e == entries.end() ? nullptr : &*e;
        },
        [&](size_t k, const CsvOutcome& e) {
            // The segment joins the waiting list before its own first end is looked at, so that
            // end can answer it too. If [100, 200) starts inside a record and holds no end, and
            // [200, 300) has its first end at 230, both are cut at 230 and the ranges are [0,
            // 230), [230, 230) and [230, 300).
            if (boundary)
                cuts[k] = segments[k].offset;
            else
                pending.push_back(k);
            if (e.first_end != CsvOutcome::kNone) {
                for (size_t p : pending)
                    cuts[p] = e.first_end;
                pending.clear();
            }
            // An empty segment reads nothing, so it passes on whether a record ended before it.
            boundary = e.ends_at_end || (segments[k].length == 0 && boundary);
        },
        [&](size_t k) { return bad(k, "cannot follow the one before it (no such entry state)"); });
    if (!state) return unexpected(std::move(state.error()));
    // One range per segment, empty ones included, so that range k belongs to segment k. The first
    // cut is 0, and neighbours share their cuts, so the ranges cover the data without gaps.
    Ranges ranges;
    for (size_t k = 0; k < cuts.size(); ++k)
        ranges.push_back({cuts[k], k + 1 < cuts.size() ? cuts[k + 1] : len});
    return ranges;
}

} // namespace tavrik
