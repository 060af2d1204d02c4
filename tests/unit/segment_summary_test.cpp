// Segment summaries through the C interface: summarised apart (as workers would) and composed,
// they give the cuts of one reading of the whole data, or its unterminated-quote error; damaged,
// foreign and misplaced summaries are refused with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/naive_csv.h"
#include "support/search_kernel_param.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace {

using Summary = std::vector<uint8_t>;

// One quoting rule in two forms, `rule` for the library and `naive` for the reference parser. Both
// must describe the same dialect, or the comparisons fail with no fault in the library.
struct Dialect {
    const char* name;
    tavrik_record_rule rule;
    tavrik::test::NaiveDialect naive;
};

// `escape` is an int so that a negative value can mean "none" without taking a byte value away;
// `'\\'` passes 92 and sets both the byte and its flag. The flags are or-ed in, which keeps
// whatever `tavrik_csv_rule` has already set.
tavrik_record_rule csv_rule(char quote, char sep, int escape, bool doublequote) {
    tavrik_record_rule r = tavrik_csv_rule(static_cast<uint8_t>(quote), static_cast<uint8_t>(sep));
    if (escape >= 0) {
        r.escape = static_cast<uint8_t>(escape);
        r.csv_flags |= TAVRIK_CSV_ESCAPE;
    }
    // The flag has the opposite sense of the parameter: it is set when doubled quotes do not stand
    // for a quote.
    if (!doublequote) r.csv_flags |= TAVRIK_CSV_NO_DOUBLEQUOTE;
    return r;
}

// The order matters: the plan test takes entry 1 by index because its data uses both `\"` and
// `""`. The arguments of `csv_rule` and the members of the naive form run in the same order, so
// each pair can be compared by eye.
const Dialect kDialects[] = {
    {"usual", csv_rule('"', ',', -1, true), {'"', ',', -1, true}},
    {"escape", csv_rule('"', ',', '\\', true), {'"', ',', '\\', true}},
    {"escape, no doublequote", csv_rule('"', ',', '\\', false), {'"', ',', '\\', false}},
    {"single quote, semicolon, no doublequote",
     csv_rule('\'', ';', -1, false),
     {'\'', ';', -1, false}},
};

const uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The summary of [begin, end), the data's last segment when `last` (by default: when it ends
// there).
Summary summarize(const tavrik_record_rule& rule, const std::string& data, uint64_t begin,
                  uint64_t end, int last = -1) {
    // The default is ambiguous when empty segments sit at the end of the data. With bounds 0, 10,
    // 10 over 10 bytes both segments end at 10, but only the second is the last, so a caller that
    // may produce such splits has to pass `last` itself.
    const uint32_t ends_data = last < 0 ? end == data.size() : last;
    // Two calls: the first offers no buffer and must return -2 while still storing the size
    // needed, the second fills a buffer of exactly that size. So each use of this helper also
    // tests the size query.
    size_t size = 0;
    EXPECT_EQ(tavrik_summarize_segment(&rule, bytes_of(data) + begin, end - begin, begin, ends_data,
                                       nullptr, 0, &size),
              -2);
    EXPECT_LE(size, TAVRIK_SEGMENT_SUMMARY_MAX_SIZE);
    Summary out(size);
    EXPECT_EQ(tavrik_summarize_segment(&rule, bytes_of(data) + begin, end - begin, begin, ends_data,
                                       out.data(), out.size(), &size),
              0)
        << tavrik_last_error();
    // The second call must report the size that the query promised; a mismatch would mean that the
    // size depends on the capacity offered.
    EXPECT_EQ(size, out.size());
    return out;
}

// 0 when the summaries compose, with the ranges in *out; else -1.
int32_t compose(const tavrik_record_rule& rule, const std::vector<Summary>& summaries,
                std::vector<ByteRange>* out) {
    // The C interface takes parallel arrays of pointers and sizes. The pointers borrow from
    // `summaries`, which the caller keeps alive over the call.
    std::vector<const uint8_t*> ptrs;
    std::vector<size_t> sizes;
    for (const Summary& s : summaries) {
        ptrs.push_back(s.data());
        sizes.push_back(s.size());
    }
    // The ranges start as {7, 7}, a value that a refused composition must leave as it is; the test
    // of faulty summaries looks for it afterwards. There is one slot per summary, so the capacity
    // equals the count.
    out->assign(summaries.size(), ByteRange{7, 7});
    return tavrik_compose_segments(&rule, ptrs.data(), sizes.data(), summaries.size(), out->data(),
                                   out->size());
}

// Random CSV-like bytes of the dialect: quotes of every kind, escapes, CRLF and lone CR, long
// quoted stretches, sometimes a byte-order mark.
std::string random_data(std::mt19937_64& rng, const tavrik::test::NaiveDialect& d) {
    // The special bytes come from the dialect, so a semicolon dialect meets real semicolon
    // separators. The comma and the backslash are added for all dialects and are plain data where
    // the dialect gives them no meaning.
    const std::string q(1, d.quote), sep(1, d.sep);
    const std::string alphabets[] = {q + sep + "\n\rab\\", q + sep + "\naaaaaaa",
                                     q + q + sep + "\r\nxyz"};
    std::string s = rng() % 4 == 0 ? "\xef\xbb\xbf" : "";
    // `n` is where the loop stops, not the exact length: the last piece may overshoot it. From 398
    // bytes, a quoted piece of 149 bytes and its two quotes give 549.
    const size_t n = rng() % 400;
    while (s.size() < n) {
        // About one piece in six is wrapped in quotes and holds line ends that must not end a
        // record. If an earlier piece left a quote open, the same quotes close and reopen fields
        // instead, which is how many of the awkward inputs arise.
        if (rng() % 6 == 0)
            s += q + tavrik::test::random_bytes(rng, rng() % 150, "ab\n\r," + sep) + q;
        else
            s += tavrik::test::random_bytes(rng, rng() % 40, alphabets[rng() % 3]);
    }
    return s;
}

// 1 to 8 segments; split points may repeat (empty segments) and fall on 1 and 2 (inside a
// byte-order mark).
std::vector<uint64_t> random_bounds(std::mt19937_64& rng, uint64_t len) {
    std::vector<uint64_t> bounds{0, len};
    // The two outer bounds are already present, so `segments` needs only `segments - 1` inner
    // ones, and a single segment adds none.
    const size_t segments = 1 + rng() % 8;
    for (size_t k = 1; k < segments; ++k)
        bounds.push_back(rng() % 5 == 0 ? rng() % 3 : rng() % (len + 1));
    std::sort(bounds.begin(), bounds.end());
    return bounds;
}

// The reference: range k runs from the first record end at or after bound k (the start of the
// data counting as one).
std::vector<ByteRange> naive_ranges(std::vector<uint64_t> ends,
                                    const std::vector<uint64_t>& bounds) {
    const uint64_t len = bounds.back();
    // The start of the data is put in front as a record end, which keeps the list sorted as
    // `lower_bound` needs. `ends` is taken by value, so the caller's list is not changed.
    ends.insert(ends.begin(), 0);
    std::vector<uint64_t> cuts{0};
    for (size_t k = 1; k + 1 < bounds.size(); ++k) {
        // A bound that lies exactly on a record end stays there; any other moves forward. With
        // record ends 8, 12 and 16, bounds 5 and 11 become cuts 8 and 12. Bounds 5 and 7 would
        // both become 8 and leave an empty range between them.
        const auto e = std::lower_bound(ends.begin(), ends.end(), bounds[k]);
        // Past the last record end there is nothing to move to, so the cut goes to the end of the
        // data and the ranges after it are empty.
        cuts.push_back(e == ends.end() ? len : *e);
    }
    std::vector<ByteRange> out;
    // Each range ends where the next one starts, and the last runs to the end of the data. The
    // ranges therefore cover the data without gaps, one per segment, with the empty ones kept.
    for (size_t k = 0; k < cuts.size(); ++k)
        out.push_back({cuts[k], k + 1 < cuts.size() ? cuts[k + 1] : len});
    return out;
}

// Ranges are compared as text, so a mismatch prints both lists in full.
std::string describe(const std::vector<ByteRange>& r) {
    std::string s;
    for (const ByteRange& x : r) { // piece by piece: g++ 12 -O3 warns falsely on "(" + string
        s += '(';
        s += std::to_string(x.start);
        s += ',';
        s += std::to_string(x.end);
        s += ')';
    }
    return s;
}

// Only the `TEST_P` below runs once per kernel. The plain `TEST`s that share this name derive from
// `testing::Test` and run once.
class SegmentSummaries : public tavrik::test::PerKernel {};
TAVRIK_ALL_KERNELS(SegmentSummaries);

// The generator is seeded inside the test, so every kernel sees the same inputs and a failing
// round can be repeated. The four dialects take turns, which gives each 300 rounds.
TEST_P(SegmentSummaries, ComposedRandomSplitsMatchTheNaiveParser) {
    std::mt19937_64 rng(1409);
    for (int round = 0; round < 1200; ++round) {
        const Dialect& dialect = kDialects[round % std::size(kDialects)];
        const std::string data = random_data(rng, dialect.naive);
        const auto naive = tavrik::test::naive_csv(data, dialect.naive);
        const std::vector<uint64_t> bounds = random_bounds(rng, data.size());
        SCOPED_TRACE(testing::Message() << dialect.name << " data '" << data << "' bounds "
                                        << testing::PrintToString(bounds));
        std::vector<Summary> summaries;
        // `last` is passed by position, not left to the default, because repeated bounds can make
        // several segments end at the end of the data.
        for (size_t k = 0; k + 1 < bounds.size(); ++k)
            summaries.push_back(
                summarize(dialect.rule, data, bounds[k], bounds[k + 1], k + 2 == bounds.size()));
        std::vector<ByteRange> got;
        const int32_t rc = compose(dialect.rule, summaries, &got);
        // The quote that never closes may lie in an earlier segment than the one that ends the
        // data. The offset must still count from the start of the whole data, in the error's field
        // and in its text alike.
        if (naive.unterminated_quote) {
            ASSERT_EQ(rc, -1);
            EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_UNTERMINATED_QUOTE);
            EXPECT_EQ(tavrik_last_error_offset(), *naive.unterminated_quote);
            EXPECT_EQ(std::string(tavrik_last_error()),
                      "range planning failed: unterminated quoted field: the quote at offset " +
                          std::to_string(*naive.unterminated_quote) + " never closes");
            continue;
        }
        ASSERT_EQ(rc, 0) << tavrik_last_error();
        const auto want = naive_ranges(naive.record_ends, bounds);
        EXPECT_EQ(describe(got), describe(want));
    }
}

// Split at tavrik_plan's own targets, the non-empty composed ranges are its plan; and the
// failure of a field that never closes is its failure, word for word.
TEST(SegmentSummaries, SplitAtPlanTargetsTheyArePlan) {
    const tavrik_record_rule rule = kDialects[1].rule;
    // One body holds the cases that move a record end: CRLF, a newline inside quotes, an escaped
    // quote, doubled quotes, a quote inside an unquoted field and a lone CR. The second input
    // appends a field that stays open to the end.
    const std::string body = "id,note\r\n1,\"multi\nline \\\" \"\"x\"\"\"\n2,5\"3\r3,plain\n";
    for (const std::string& data : {body + body + body, body + "4,\"never closes\n5,x\n"}) {
        for (uint64_t parts = 1; parts <= 8; ++parts) {
            SCOPED_TRACE(testing::Message() << "parts " << parts << " data " << data);
            std::vector<Summary> summaries;
            // Neighbours compute their shared bound with the same division, so no byte is lost or
            // read twice: 141 bytes in 2 parts split at 70. For the last `k` the bound is exactly
            // `data.size()`, and as the data is longer than 8 bytes, only that segment counts as
            // last by default.
            for (uint64_t k = 0; k < parts; ++k)
                summaries.push_back(
                    summarize(rule, data, k * data.size() / parts, (k + 1) * data.size() / parts));
            std::vector<ByteRange> got;
            const int32_t rc = compose(rule, summaries, &got);
            // The text is copied before `tavrik_plan` runs, because a failing plan sets an error
            // message of its own.
            const std::string composed_error = rc == 0 ? "" : tavrik_last_error();

            auto read = [](void* ctx, uint64_t offset, uint8_t* buffer, size_t length) {
                const auto* s = static_cast<const std::string*>(ctx);
                // The offset is tested first because `s->size() - offset` is unsigned and would
                // wrap for an offset past the end. Returning 0 there reports the end of the data.
                const size_t n = offset >= s->size() ? 0 : std::min(length, s->size() - offset);
                std::memcpy(buffer, s->data() + offset, n);
                return static_cast<int64_t>(n);
            };
            // The context pointer is not const while `data` is, hence the copy. It has to outlive
            // the `tavrik_plan` call, which reads through it.
            std::string copy = data;
            const tavrik_input in = tavrik_reader_input(read, &copy, copy.size());
            std::vector<ByteRange> plan(parts);
            size_t n = 0;
            const int32_t plan_rc = tavrik_plan(&in, parts, &rule, plan.data(), parts, &n);
            ASSERT_EQ(rc, plan_rc);
            if (rc != 0) {
                EXPECT_EQ(composed_error, tavrik_last_error());
                continue;
            }
            plan.resize(n);
            // Two targets inside one record give the same cut and so an empty composed range.
            // Those are dropped before the comparison, since the plan stores only `n` ranges and
            // not one for each part.
            got.erase(std::remove_if(got.begin(), got.end(),
                                     [](const ByteRange& r) { return r.start == r.end; }),
                      got.end());
            EXPECT_EQ(describe(got), describe(plan));
        }
    }
}

// A segment of a file read by the library gives the bytes of the same segment held in memory.
TEST(SegmentSummaries, InputSegmentsEqualSegmentsInMemory) {
    const tavrik_record_rule rule = tavrik_csv_rule('"', ',');
    std::string data = "\xef\xbb\xbf\"a\nb\",c\r\n";
    for (int i = 0; i < 8000; ++i)
        data += std::to_string(i) + ",\"x\ny\",5\"3\n";
    const tavrik::test::TempDir dir;
    const std::string path = dir.write("export.csv", data);
    // Bounds 1 and 2 cut the byte-order mark, and 5 is the newline inside the first quoted field.
    // [2, 70000) is longer than the 65536 given to `tavrik_path_input`, so one read of that size
    // cannot cover it. The two empty segments lie at the start and at the end.
    const uint64_t bounds[][2] = {{0, 0},     {0, 1},           {1, 2},
                                  {2, 70000}, {5, data.size()}, {data.size(), data.size()}};
    for (uint32_t mode : {TAVRIK_SOURCE_MMAP, TAVRIK_SOURCE_WINDOWED, TAVRIK_SOURCE_PREAD}) {
        const tavrik_input in = tavrik_path_input(path.c_str(), mode, 65536);
        for (const auto& b : bounds) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " [" << b[0] << ", " << b[1]);
            uint8_t out[TAVRIK_SEGMENT_SUMMARY_MAX_SIZE];
            size_t size = 0;
            ASSERT_EQ(
                tavrik_summarize_input_segment(&in, b[0], b[1], &rule, out, sizeof out, &size), 0)
                << tavrik_last_error();
            // The input call has no `ends_data` argument, so to give equal bytes it must reach the
            // same answer from the length of the file.
            EXPECT_EQ(Summary(out, out + size), summarize(rule, data, b[0], b[1]));
        }
        uint8_t out[TAVRIK_SEGMENT_SUMMARY_MAX_SIZE];
        size_t size = 0;
        // An end just one byte too far is an error and is not clamped to the file's length.
        EXPECT_EQ(
            tavrik_summarize_input_segment(&in, 0, data.size() + 1, &rule, out, sizeof out, &size),
            -1);
        EXPECT_EQ(std::string(tavrik_last_error()),
                  "summarising a segment failed: end is past the end of the data (" +
                      std::to_string(data.size()) + " bytes)");
    }
}

// Every way a set of summaries can be wrong, each refused with its reason (kind ARGUMENT).
TEST(SegmentSummaries, FaultySummariesAreRefused) {
    const tavrik_record_rule rule = tavrik_csv_rule('"', ',');
    // The records end at 8, 12 and 16. The split at 5 lies inside the quoted field, right after
    // its newline, and the split at 11 lies just before the newline that ends the second record;
    // the cuts therefore move to 8 and 12.
    const std::string data = "a,\"b\nc\"\n1,2\n3,4\n";
    const std::vector<Summary> good = {summarize(rule, data, 0, 5), summarize(rule, data, 5, 11),
                                       summarize(rule, data, 11, data.size())};
    std::vector<ByteRange> got;
    ASSERT_EQ(compose(rule, good, &got), 0) << tavrik_last_error();
    EXPECT_EQ(describe(got), "(0,8)(8,12)(12,16)");

    // Works on a copy, so `good` stays whole for the other cases, and exactly one summary differs.
    // Its index `k` is the one the message must name.
    auto with = [&](size_t k, auto change) {
        std::vector<Summary> s = good;
        change(s[k]);
        return s;
    };
    const tavrik_record_rule semicolon = tavrik_csv_rule('"', ';');
    const tavrik_record_rule escaping = csv_rule('"', ',', '\\', true);
    struct Case {
        const char* name;
        std::vector<Summary> summaries;
        std::string message;
    };
    // No case repairs the checksum after its change, so a wrong magic, version or size must be
    // reported as such and not as a checksum mismatch. The last four cases use undamaged
    // summaries, and only their order or number is wrong.
    const Case cases[] = {
        {"flipped byte", with(1, [](Summary& s) { s[40] ^= 1; }),
         "segment summary 1 is corrupt (its checksum does not match)"},
        {"flipped offset", with(2, [](Summary& s) { s[16] ^= 1; }),
         "segment summary 2 is corrupt (its checksum does not match)"},
        {"truncated", with(1, [](Summary& s) { s.pop_back(); }),
         "segment summary 1 is truncated (" + std::to_string(good[1].size() - 1) + " bytes)"},
        {"header only", with(0, [](Summary& s) { s.resize(20); }),
         "segment summary 0 is truncated (20 bytes)"},
        {"empty", with(0, [](Summary& s) { s.clear(); }),
         "segment summary 0 is truncated (0 bytes)"},
        {"trailing bytes", with(2, [](Summary& s) { s.push_back(0); }),
         "segment summary 2 has 1 bytes past its end"},
        {"wrong magic", with(0, [](Summary& s) { s[0] = 'X'; }),
         "segment summary 0 is not a segment summary (wrong magic)"},
        {"future version", with(0, [](Summary& s) { s[4] = 2; }),
         "segment summary 0 has format version 2; this library reads version 1"},
        {"other separator", with(1, [&](Summary& s) { s = summarize(semicolon, data, 5, 11); }),
         "segment summary 1 was made under a different rule"},
        {"escape", with(1, [&](Summary& s) { s = summarize(escaping, data, 5, 11); }),
         "segment summary 1 was made under a different rule"},
        {"reordered",
         {good[1], good[0], good[2]},
         "segment summary 0 starts at 5, not at 0 (the start of the data)"},
        {"gap",
         {good[0], good[2]},
         "segment summary 1 starts at 11, not at 5 (where the one before it ends)"},
        {"last missing",
         {good[0], good[1]},
         "segment summary 1 is the last but does not end the data"},
        {"repeated last",
         {good[0], good[1], good[2], good[2]},
         "segment summary 2 ends the data but is not the last"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(compose(rule, c.summaries, &got), -1);
        EXPECT_EQ(std::string(tavrik_last_error()), c.message);
        EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_ARGUMENT);
        // A refusal must write no ranges at all, not even those of the good summaries before the
        // faulty one: every slot still holds the {7, 7} from `compose`.
        EXPECT_TRUE(std::all_of(got.begin(), got.end(),
                                [](const ByteRange& r) { return r.start == 7 && r.end == 7; }));
    }
}

TEST(SegmentSummaries, ArgumentsAreChecked) {
    const tavrik_record_rule csv = tavrik_csv_rule('"', ',');
    const uint8_t nl = '\n';
    const tavrik_record_rule lines = tavrik_delimiter_rule(&nl, 1);
    uint8_t out[TAVRIK_SEGMENT_SUMMARY_MAX_SIZE] = {};
    size_t size = 0;
    // The call is made as the argument, so the last error read here belongs to it. Other library
    // calls must not come between.
    const auto fails = [](int32_t rc, const char* message) {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(tavrik_last_error(), message);
        EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_ARGUMENT);
    };
    fails(tavrik_summarize_segment(nullptr, out, 1, 0, 1, out, sizeof out, &size), "rule is null");
    fails(tavrik_summarize_segment(&lines, out, 1, 0, 1, out, sizeof out, &size),
          "segment summaries need a CSV rule");
    fails(tavrik_summarize_segment(&csv, nullptr, 1, 0, 1, out, sizeof out, &size),
          "data is null with non-zero size");
    // Two bytes from offset 2^64 - 1 would end at 2^64 + 1, which a 64-bit offset cannot hold.
    fails(tavrik_summarize_segment(&csv, out, 2, UINT64_MAX, 1, out, sizeof out, &size),
          "segment passes 2^64 bytes");
    fails(tavrik_summarize_segment(&csv, out, 1, 0, 1, out, sizeof out, nullptr),
          "out_size is null");
    // A null `out` is accepted only with capacity 0, which is the size query that `summarize`
    // makes.
    fails(tavrik_summarize_segment(&csv, out, 1, 0, 1, nullptr, 4, &size),
          "out is null with non-zero capacity");
    // The path does not exist, yet the reversed range must be reported first. Only the call with a
    // valid range gets as far as the operating system's error.
    const tavrik_input in = tavrik_path_input("/nonexistent", TAVRIK_SOURCE_PREAD, 0);
    fails(tavrik_summarize_input_segment(&in, 2, 1, &csv, out, sizeof out, &size),
          "start is past end");
    EXPECT_EQ(tavrik_summarize_input_segment(&in, 0, 1, &csv, out, sizeof out, &size), -1);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_OS);

    // Null data is fine when its size is 0. This leaves a valid summary in `out` and its length in
    // `size`, so each composition below fails for its one bad argument and for nothing else.
    ASSERT_EQ(tavrik_summarize_segment(&csv, nullptr, 0, 0, 1, out, sizeof out, &size), 0);
    const uint8_t* summaries[] = {out};
    ByteRange r[1];
    fails(tavrik_compose_segments(&lines, summaries, &size, 1, r, 1),
          "segment summaries need a CSV rule");
    fails(tavrik_compose_segments(&csv, summaries, &size, 0, r, 1), "count must be > 0");
    fails(tavrik_compose_segments(&csv, nullptr, &size, 1, r, 1), "summaries is null");
    fails(tavrik_compose_segments(&csv, summaries, nullptr, 1, r, 1), "sizes is null");
    fails(tavrik_compose_segments(&csv, summaries, &size, 1, nullptr, 1), "out_ranges is null");
    fails(tavrik_compose_segments(&csv, summaries, &size, 1, r, 0),
          "out_capacity is smaller than count");
    // A null entry is a different fault from a null array, and its message names the index.
    const uint8_t* null_summary[] = {nullptr};
    fails(tavrik_compose_segments(&csv, null_summary, &size, 1, r, 1), "segment summary 0 is null");
    // The summary of empty data composes to one empty range.
    ASSERT_EQ(tavrik_compose_segments(&csv, summaries, &size, 1, r, 1), 0);
    EXPECT_EQ(r[0].start, 0u);
    EXPECT_EQ(r[0].end, 0u);
}

} // namespace
