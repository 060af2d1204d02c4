// The record-rule family: it gives what the functions of one rule each give, checks its values
// in a fixed order, reports every failure with a kind, and reads streams in pieces exactly as it
// reads whole files.
// The legacy functions of one rule or one source each are tested here too, on purpose.
#define TAVRIK_DISABLE_DEPRECATE_WARNINGS
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/naive_csv.h"
#include "support/naive_reference.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::test::TempDir;

// The pointer looks into the string's own storage and copies nothing, so the string must outlive
// whatever uses it. The tests therefore keep delimiters in named strings for as long as a rule
// points at them.
const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// A null message becomes the text "<null>", because building a std::string from a null pointer is
// undefined. A comparison with an expected message then fails with readable output instead of
// crashing.
std::string last_error() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// Copies the first n ranges out of the handle, so they can still be compared after another scan or
// partition has run on it. n has to be the count which that scan or partition returned.
Pairs table(CEngineHandle* h, size_t n) {
    Pairs out;
    for (size_t i = 0; i < n; ++i) {
        ByteRange r{};
        EXPECT_EQ(tavrik_get_range(h, i, &r), 0);
        out.emplace_back(r.start, r.end);
    }
    return out;
}

// Plans into a buffer with one slot per requested partition and keeps the first `count` of them,
// as a plan may hold fewer ranges than asked for. `count` starts at 0, so a call that fails
// without setting it yields an empty list beside the reported failure.
Pairs plan(const tavrik_input& in, size_t n, const tavrik_record_rule& rule) {
    std::vector<ByteRange> out(n);
    size_t count = 0;
    EXPECT_EQ(tavrik_plan(&in, n, &rule, out.data(), out.size(), &count), 0) << last_error();
    Pairs pairs;
    for (size_t i = 0; i < count; ++i)
        pairs.emplace_back(out[i].start, out[i].end);
    return pairs;
}

// The context handed to read_string. It borrows the string, which must stay alive and unchanged
// while an input that uses it is being read.
struct Source {
    const std::string* data;
};

int64_t read_string(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
    const std::string& s = *static_cast<Source*>(context)->data;
    // The end check comes before the subtraction, which would wrap for an offset past the end. For
    // a 5-byte string, a request for 10 bytes at offset 3 gives 2, and one at offset 5 gives 0,
    // the end of the data.
    const size_t n = offset >= s.size() ? 0 : std::min(length, s.size() - offset);
    std::copy_n(s.data() + offset, n, buffer);
    return static_cast<int64_t>(n);
}

// Data where every rule finds records: lines, "\r\n" pairs, doubled newlines, quoted newlines.
std::string mixed_data() {
    std::string s;
    std::mt19937 rng(7);
    // The two pieces with quotes hold a pair each, so neither leaves a quoted field open by
    // itself. The fixed seed makes the data the same on each run.
    const char* pieces[] = {"a", ",", "\n", "\r\n", "\"q\nq\"", "\"\"", "xyz", "\n\n"};
    while (s.size() < 5000)
        s += pieces[rng() % 8];
    // The loop stops at 5000 to 5004 bytes, as the longest piece has 5. The added newline makes
    // the data end with a line end whichever piece came last.
    return s + "\n";
}

TEST(RecordRuleApi, GivesWhatTheFunctionsOfOneRuleGive) {
    TempDir dir;
    const std::string data = mixed_data();
    const std::string path = dir.write("mixed.csv", data);
    const std::string crlf = "\r\n";
    const uint8_t nl = '\n';
    CEngineHandle* h = tavrik_open(path.c_str());
    ASSERT_NE(h, nullptr);

    // The rules refer to their delimiter by pointer, so `nl` and `crlf` are locals that live until
    // the end of the test.
    const tavrik_record_rule byte_rule = tavrik_delimiter_rule(&nl, 1);
    const tavrik_record_rule pattern_rule = tavrik_delimiter_rule(bytes(crlf), 2);
    const tavrik_record_rule csv_rule = tavrik_csv_rule('"', ',');
    // n is used both as the chunk target for the scans and as the number of partitions. So 1 asks
    // for the smallest chunks of the four runs, but for one single partition.
    for (size_t n : {1, 3, 17, 200}) {
        SCOPED_TRACE(n);
        // Handles: the newest call's table is compared with the older call's.
        struct {
            const tavrik_record_rule* rule;
            // Plain function pointers give the three older families one shape. The lambdas capture
            // nothing, which lets them convert to these pointers, and each one fixes the delimiter
            // or the quote and separator that its row's rule describes.
            size_t (*old_scan)(CEngineHandle*, size_t);
            size_t (*old_partition)(CEngineHandle*, size_t);
        } rows[] = {
            {&byte_rule,
             [](CEngineHandle* x, size_t t) { return tavrik_scan_chunks_ex(x, t, '\n'); },
             [](CEngineHandle* x, size_t k) { return tavrik_partition_records(x, k, '\n'); }},
            {&pattern_rule,
             [](CEngineHandle* x, size_t t) {
                 return tavrik_scan_chunks_pattern(x, t, reinterpret_cast<const uint8_t*>("\r\n"),
                                                   2);
             },
             [](CEngineHandle* x, size_t k) {
                 return tavrik_partition_records_pattern(
                     x, k, reinterpret_cast<const uint8_t*>("\r\n"), 2);
             }},
            {&csv_rule,
             [](CEngineHandle* x, size_t t) { return tavrik_scan_chunks_csv(x, t, '"', ','); },
             [](CEngineHandle* x, size_t k) {
                 return tavrik_partition_records_csv(x, k, '"', ',');
             }},
        };
        for (const auto& row : rows) {
            // The older call's table has to be copied before tavrik_scan runs, because
            // tavrik_get_range takes just a handle and an index and cannot name an earlier call.
            // The ASSERT on the count then keeps the second copy from asking for ranges that do
            // not exist.
            const size_t a = row.old_scan(h, n);
            const auto old_chunks = table(h, a);
            ASSERT_EQ(tavrik_scan(h, n, row.rule), a);
            EXPECT_EQ(table(h, a), old_chunks);
            const size_t b = row.old_partition(h, n);
            const auto old_parts = table(h, b);
            ASSERT_EQ(tavrik_partition(h, n, row.rule), b);
            EXPECT_EQ(table(h, b), old_parts);
            // Every input and mode plans the handle's partitions.
            Source src{&data};
            // One descriptor serves the three modes in turn, so planning must leave it open, and
            // the result must not depend on where an earlier plan left the file position. The test
            // closes it itself.
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            for (uint32_t mode : {0u, 1u, 2u}) {
                // Modes 0, 1 and 2 are mmap, windowed and pread. 65536 is the smallest window the
                // library accepts, and the data of about 5000 bytes fits into one.
                EXPECT_EQ(plan(tavrik_path_input(path.c_str(), mode, 65536), n, *row.rule),
                          old_parts);
                EXPECT_EQ(plan(tavrik_fd_input(fd, mode, 65536), n, *row.rule), old_parts);
            }
            EXPECT_EQ(plan(tavrik_reader_input(read_string, &src, data.size()), n, *row.rule),
                      old_parts);
            close(fd);
        }
    }
    tavrik_free(h);
}

// Most rows spoil one part of a plan that otherwise works, so the message and the field code can
// be traced to that part. The rows without a message must succeed.
TEST(RecordRuleApi, ChecksItsValuesInOrder) {
    TempDir dir;
    const std::string path = dir.write("f", "a\nb\n");
    const uint8_t nl = '\n';
    const tavrik_input good_in = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
    const tavrik_record_rule good = tavrik_delimiter_rule(&nl, 1);
    // A longer struct from a newer header: accepted when its extra bytes are zero.
    struct {
        tavrik_record_rule rule;
        uint64_t extra;
    } longer{good, 0};
    // The size covers `extra` as well, which tells the library that there are bytes after the rule
    // it knows. They really exist only in `longer`, not in a copy of `longer.rule`.
    longer.rule.struct_size = sizeof longer;

    struct Row {
        const char* what;
        tavrik_input in;
        tavrik_record_rule rule;
        size_t partitions;
        const char* message; // null: the plan succeeds
        int32_t field;       // the part of the rule or input it refuses
    };
    // Takes the rule by value and returns the changed copy, so `good` stays intact for the other
    // rows. `in_with` does the same for `good_in`.
    auto with = [](tavrik_record_rule r, auto change) {
        change(r);
        return r;
    };
    auto in_with = [&](auto change) {
        tavrik_input in = good_in;
        change(in);
        return in;
    };
    const Row rows[] = {
        {"good", good_in, good, 2, nullptr, TAVRIK_FIELD_NONE},
        {"small input", in_with([](tavrik_input& i) { i.struct_size = 8; }), good, 2,
         "input.struct_size is too small", TAVRIK_FIELD_INPUT},
        {"input kind", in_with([](tavrik_input& i) { i.kind = 3; }), good, 2,
         "input.kind must be 0 (path), 1 (fd) or 2 (reader)", TAVRIK_FIELD_INPUT},
        {"null path", in_with([](tavrik_input& i) { i.path = nullptr; }), good, 2, "path is null",
         TAVRIK_FIELD_PATH},
        {"bad fd", tavrik_fd_input(-1, 0, 0), good, 2, "fd must be >= 0", TAVRIK_FIELD_FD},
        {"null reader", tavrik_reader_input(nullptr, nullptr, 0), good, 2, "read is null",
         TAVRIK_FIELD_READ},
        {"small rule", good_in, with(good, [](auto& r) { r.struct_size = 4; }), 2,
         "rule.struct_size is too small", TAVRIK_FIELD_RULE},
        {"rule kind", good_in, with(good, [](auto& r) { r.kind = 2; }), 2,
         "rule.kind must be 0 (delimiter) or 1 (csv)", TAVRIK_FIELD_RULE},
        {"unknown flag", good_in, with(good, [](auto& r) { r.csv_flags = 0x80; }), 2,
         "rule has fields this library does not know (built for a newer tavrik)",
         TAVRIK_FIELD_RULE},
        {"empty delimiter", good_in, with(good, [](auto& r) { r.delimiter_len = 0; }), 2,
         "delimiter_len must be > 0", TAVRIK_FIELD_DELIMITER_LEN},
        {"null delimiter", good_in, with(good, [](auto& r) { r.delimiter = nullptr; }), 2,
         "delimiter is null", TAVRIK_FIELD_DELIMITER},
        {"quote is newline", good_in, tavrik_csv_rule('\n', ','), 2, "quote must not be a newline",
         TAVRIK_FIELD_QUOTE},
        {"same bytes", good_in, tavrik_csv_rule(';', ';'), 2, "quote and separator must differ",
         TAVRIK_FIELD_SEPARATOR},
        {"separator is newline", good_in, tavrik_csv_rule('"', '\r'), 2,
         "separator must not be a newline", TAVRIK_FIELD_SEPARATOR},
        {"escape is quote", good_in,
         with(tavrik_csv_rule('"', ','),
              [](auto& r) {
                  r.escape = '"';
                  r.csv_flags = TAVRIK_CSV_ESCAPE;
              }),
         2, "escape and quote must differ", TAVRIK_FIELD_ESCAPE},
        {"small window", in_with([](tavrik_input& i) {
             // good_in reads by pread, so the row also switches to windowed mode, where a window
             // size matters. 4096 is below the 64 KiB minimum. This message has a "range planning
             // failed" prefix, unlike the other refusals, yet its kind is still an argument error.
             i.source_mode = TAVRIK_SOURCE_WINDOWED;
             i.window_bytes = 4096;
         }),
         good, 2, "range planning failed: window_bytes must be at least 64 KiB",
         TAVRIK_FIELD_WINDOW_BYTES},
        {"no partitions", good_in, good, 0, "requested_partitions must be > 0",
         TAVRIK_FIELD_REQUESTED_PARTITIONS},
        {"mode", in_with([](tavrik_input& i) { i.source_mode = 7; }), good, 2,
         "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)", TAVRIK_FIELD_SOURCE_MODE},
        {"newer rule, zero tail", good_in, longer.rule, 2, nullptr, TAVRIK_FIELD_NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ByteRange out[4];
        // 99 is a marker: a refused plan must leave the caller's count alone, which the last check
        // of the loop confirms.
        size_t count = 99;
        // For the longer rule, `row.rule` is a copy of the known part whose struct_size still
        // claims the larger size. Reading that many bytes from the copy would run into the row's
        // next members, so this row passes the original, where `extra` backs the claim.
        const tavrik_record_rule* rule =
            std::string(row.what) == "newer rule, zero tail" ? &longer.rule : &row.rule;
        // The rule alone checks as every call checks it.
        const bool rule_at_fault =
            row.field >= TAVRIK_FIELD_RULE && row.field <= TAVRIK_FIELD_ESCAPE;
        // The range test above needs the field codes of a rule to form one block from
        // TAVRIK_FIELD_RULE to TAVRIK_FIELD_ESCAPE, with the codes of the input and the partition
        // count outside it. Rows that spoil something else must still pass the check of the rule.
        EXPECT_EQ(tavrik_check_rule(rule), rule_at_fault ? -1 : 0);
        if (rule_at_fault) {
            EXPECT_EQ(last_error(), row.message);
            EXPECT_EQ(tavrik_last_error_field(), row.field);
        }
        const int32_t rc = tavrik_plan(&row.in, row.partitions, rule, out, 4, &count);
        if (row.message == nullptr) {
            EXPECT_EQ(rc, 0) << last_error();
            EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_NONE);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(last_error(), row.message);
        EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_ARGUMENT);
        EXPECT_EQ(tavrik_last_error_field(), row.field);
        EXPECT_EQ(count, 99u);
    }
    // The same rule that was accepted with a zero tail is now refused. Ignoring the extra value
    // would mean planning by a rule other than the one the caller described.
    longer.extra = 1;
    size_t count = 0;
    EXPECT_EQ(tavrik_plan(&good_in, 2, &longer.rule, nullptr, 0, &count), -1);
    EXPECT_EQ(last_error(),
              "rule has fields this library does not know (built for a newer tavrik)");
    // Null arguments are tested apart from the table, since a Row holds its input and rule by
    // value.
    EXPECT_EQ(tavrik_plan(nullptr, 2, &good, nullptr, 0, &count), -1);
    EXPECT_EQ(last_error(), "input is null");
    EXPECT_EQ(tavrik_plan(&good_in, 2, nullptr, nullptr, 0, &count), -1);
    EXPECT_EQ(last_error(), "rule is null");
    // tavrik_scan returns a count, so it reports failure as 0 and the message tells why. A null
    // handle is part of neither the rule nor the input, hence no field code.
    EXPECT_EQ(tavrik_scan(nullptr, 1, &good), 0u);
    EXPECT_EQ(last_error(), "handle is null");
    EXPECT_EQ(tavrik_last_error_field(), TAVRIK_FIELD_NONE);
}

// Serves requests in full when they start below 4096 and fails the others with a negative errno
// value. Only the start counts: 8192 bytes at offset 0 are all delivered.
int64_t failing_reader(void*, uint64_t offset, uint8_t* buffer, size_t length) {
    if (offset >= 4096) return -EIO;
    std::fill_n(buffer, length, 'x');
    return static_cast<int64_t>(length);
}

TEST(RecordRuleApi, FailuresCarryAKindAndAnOffset) {
    TempDir dir;
    const std::string unterminated = "a,b\n1,\"open\n2,3\n";
    const std::string path = dir.write("u.csv", unterminated);
    const tavrik_record_rule csv = tavrik_csv_rule('"', ',');
    const tavrik_input in = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
    size_t count = 0;
    ASSERT_EQ(tavrik_plan(&in, 2, &csv, nullptr, 0, &count), -1);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_UNTERMINATED_QUOTE);
    EXPECT_EQ(tavrik_last_error_field(), TAVRIK_FIELD_NONE);
    // The first line takes bytes 0 to 3, then "1" is at 4, the comma at 5 and the opening quote at
    // 6. The offset names that quote, not the end of the data where the lack of a closing one
    // shows.
    EXPECT_EQ(tavrik_last_error_offset(), 6u);
    EXPECT_STREQ(tavrik_last_error_reason(),
                 "unterminated quoted field: the quote at offset 6 never closes");

    const uint8_t nl = '\n';
    const tavrik_record_rule lines = tavrik_delimiter_rule(&nl, 1);
    const tavrik_input reader = tavrik_reader_input(failing_reader, nullptr, 1 << 20);
    ASSERT_EQ(tavrik_plan(&reader, 4, &lines, nullptr, 0, &count), -1);
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_READ);
    EXPECT_EQ(tavrik_last_error_field(), TAVRIK_FIELD_READ);
    // Four even parts of 1 MiB put the first target at 262144, far beyond what the reader serves.
    // The test asks only that the offset lie in the failing part, so it does not depend on the
    // planner's exact reads.
    EXPECT_GE(tavrik_last_error_offset(), 4096u);
    EXPECT_EQ(tavrik_last_os_error(), EIO);

    const std::string missing_path = dir.path() + "/missing";
    const tavrik_input missing = tavrik_path_input(missing_path.c_str(), TAVRIK_SOURCE_PREAD, 0);
    ASSERT_EQ(tavrik_plan(&missing, 4, &lines, nullptr, 0, &count), -1);
    // A file that cannot be opened is an OS error on the path, while a failing callback is a read
    // error. No byte was reached, so the offset is UINT64_MAX, because 0 would be a valid
    // position.
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_OS);
    EXPECT_EQ(tavrik_last_error_field(), TAVRIK_FIELD_PATH);
    EXPECT_EQ(tavrik_last_error_offset(), UINT64_MAX);

    // A success clears the kind, the offset and the reason with the message.
    ASSERT_EQ(tavrik_plan(&in, 2, &lines, nullptr, 0, &count), -2);
    // The plan above returned -2, not -1. Under the newline rule the quote means nothing, and the
    // 16 bytes with target 8 split into 0 to 12 and 12 to 16, two ranges for a buffer with no
    // room. That still leaves no error behind.
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_NONE);
    EXPECT_EQ(tavrik_last_error_offset(), UINT64_MAX);
    EXPECT_EQ(tavrik_last_error_reason(), nullptr);
}

// Every record end of the data, fed in pieces of the given sizes (cycled), `capacity` ends at a
// time; the pending end at the finish is included.
std::vector<uint64_t> stream_ends(const tavrik_record_rule& rule, const std::string& data,
                                  const std::vector<size_t>& pieces, size_t capacity) {
    // `capacity` must be at least 1, since a feed with capacity 0 counts ends without storing
    // them. `pieces` must not be empty, and its sizes must not all be 0, or the outer loop would
    // never advance.
    tavrik_record_ends* s = tavrik_record_ends_new(&rule);
    EXPECT_NE(s, nullptr);
    std::vector<uint64_t> ends;
    std::vector<uint64_t> buf(capacity);
    size_t at = 0;
    for (size_t k = 0; at < data.size(); ++k) {
        size_t left = std::min(pieces[k % pieces.size()], data.size() - at);
        const uint8_t* p = bytes(data) + at;
        at += left;
        // A feed may stop early when the buffer of ends is full, so the rest of the piece is
        // offered again from where `consumed` left off. With capacity 1, the piece "a\nb\n" needs
        // more than one call.
        while (left != 0) {
            size_t found = 0, consumed = 0;
            EXPECT_EQ(tavrik_record_ends_feed(s, p, left, buf.data(), capacity, &found, &consumed),
                      0);
            // The ends are offsets in the whole stream, not in the piece, so they are collected
            // without adding anything.
            ends.insert(ends.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(found));
            p += consumed;
            left -= consumed;
        }
    }
    uint64_t last = 0;
    size_t found = 0;
    EXPECT_EQ(tavrik_record_ends_finish(s, &last, &found), 0) << last_error();
    // `found` decides whether there is a last end, because the value of `last` alone could not
    // tell "none" from an offset.
    if (found != 0) ends.push_back(last);
    tavrik_record_ends_free(s);
    return ends;
}

// Compares the stream with simple reference readers on random data. The alphabet is small so that
// delimiters, quotes and "\r\n" turn up often, and pieces of 1 to 5 bytes make many of them fall
// across two feeds.
TEST(RecordEnds, PiecesAndCapacitiesGiveTheWholeReading) {
    std::mt19937 rng(11);
    const char alphabet[] = {'a', ',', '"', '\n', '\r', 'x'};
    for (int round = 0; round < 300; ++round) {
        std::string data;
        const size_t len = rng() % 300;
        for (size_t i = 0; i < len; ++i)
            data += alphabet[rng() % 6];
        const std::vector<size_t> pieces = {1 + rng() % 70, 1 + rng() % 5, 64, 1 + rng() % 200};
        const size_t capacity = 1 + rng() % 4;
        SCOPED_TRACE(testing::Message()
                     << "round " << round << " data " << testing::PrintToString(data));

        for (const std::string delim : {"\n", "\r\n", "\n\n", "aa", "a,a"}) {
            // `delim` is a std::string made anew for each turn, and the rule points into it, so
            // the rule must not be used beyond this turn.
            const tavrik_record_rule rule = tavrik_delimiter_rule(bytes(delim), delim.size());
            // The reference gives where delimiters start, while the stream gives where records
            // end, hence the added length: "\r\n" at 1 ends its record at 3. A tail without a
            // delimiter adds no end here.
            std::vector<uint64_t> want;
            for (uint64_t start : tavrik::test::naive_record_delimiters(data, delim))
                want.push_back(start + delim.size());
            EXPECT_EQ(stream_ends(rule, data, pieces, capacity), want) << delim;
        }
        const tavrik::test::NaiveCsv csv = tavrik::test::naive_csv(data);
        // An open quote makes the finish fail, which stream_ends would report as a test failure.
        // Such data is left out for the CSV rule only, after the delimiter rules have already been
        // tried on it.
        if (csv.unterminated_quote) continue;
        EXPECT_EQ(stream_ends(tavrik_csv_rule('"', ','), data, pieces, capacity), csv.record_ends);
    }
}

// Record text that ends in "=" runs straight into the delimiter's own 300. Record 1 has 37 of
// them, so its delimiter starts 37 bytes into a run of 337, and a match begun at the first "=" has
// to shift when the run goes on.
TEST(RecordEnds, ALongDelimiterInSmallPieces) {
    const std::string delim = std::string(300, '=') + "\n";
    std::string data;
    std::vector<uint64_t> want;
    for (int i = 0; i < 20; ++i) {
        data += "record ";
        data += std::to_string(i);
        data += std::string(i * 37 % 500, '=');
        data += delim;
        want.push_back(tavrik::test::naive_record_delimiters(data, delim).back() + delim.size());
    }
    // Each expected end was taken from the data as it stood after that record. The equal count
    // shows that later records added one delimiter each and no others.
    EXPECT_EQ(tavrik::test::naive_record_delimiters(data, delim).size(), want.size());
    const tavrik_record_rule rule = tavrik_delimiter_rule(bytes(delim), delim.size());
    // The delimiter has 301 bytes. Pieces of 1, 7 and 299 can never hold it whole, 301 can just
    // hold it, and 4096 can hold several.
    for (size_t piece : {1, 7, 299, 301, 4096})
        EXPECT_EQ(stream_ends(rule, data, {piece}, 3), want) << piece;
}

TEST(RecordEnds, StateAndTheEndOfTheData) {
    const tavrik_record_rule csv = tavrik_csv_rule('"', ',');
    tavrik_record_ends* s = tavrik_record_ends_new(&csv);
    ASSERT_NE(s, nullptr);
    // Starts at 99 so that the check for 0 proves the call wrote the offset.
    uint64_t offset = 99;
    EXPECT_EQ(tavrik_record_ends_state(s, &offset), TAVRIK_AT_RECORD_START);
    EXPECT_EQ(offset, 0u);
    const std::string data = "a,b\n1,\"x\ny";
    size_t found = 0, consumed = 0;
    ASSERT_EQ(tavrik_record_ends_feed(s, bytes(data), data.size(), nullptr, 0, &found, &consumed),
              0);
    EXPECT_EQ(found, 1u); // counted only
    EXPECT_EQ(consumed, data.size());
    // The second newline lies inside the quotes, so it is data and one end was counted. The offset
    // is the number of bytes fed so far, 10.
    EXPECT_EQ(tavrik_record_ends_state(s, &offset), TAVRIK_IN_QUOTED_FIELD);
    EXPECT_EQ(offset, data.size());
    uint64_t end = 0;
    EXPECT_EQ(tavrik_record_ends_finish(s, &end, &found), -1);
    EXPECT_EQ(last_error(), "unterminated quoted field: the quote at offset 6 never closes");
    EXPECT_EQ(tavrik_last_error_kind(), TAVRIK_ERROR_UNTERMINATED_QUOTE);
    EXPECT_EQ(tavrik_last_error_offset(), 6u);

    // A "\r" at the end of the data ends its record only at the finish.
    tavrik_record_ends_reset(s);
    // The reset drops the open quote and the position, even after a failed finish. The end below
    // is therefore 2, not 12.
    ASSERT_EQ(tavrik_record_ends_feed(s, bytes("a\r"), 2, nullptr, 0, &found, &consumed), 0);
    // The next byte could be "\n", which would move the end from 2 to 3, so the feed must hold
    // this end back.
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(tavrik_record_ends_state(s, nullptr), TAVRIK_IN_RECORD);
    ASSERT_EQ(tavrik_record_ends_finish(s, &end, &found), 0);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(end, 2u);
    tavrik_record_ends_free(s);

    EXPECT_EQ(tavrik_record_ends_feed(nullptr, nullptr, 0, nullptr, 0, &found, &consumed), -1);
    EXPECT_EQ(last_error(), "ends is null");
    EXPECT_EQ(tavrik_record_ends_new(nullptr), nullptr);
    EXPECT_EQ(last_error(), "rule is null");
    // Freeing null must do nothing, as with free().
    tavrik_record_ends_free(nullptr);
}

} // namespace

namespace {

TEST(RecordRuleApi, CountsRecordsInEveryMode) {
    TempDir dir;
    const std::string nl = "\n", blank = "\n\n";
    struct Row {
        std::string data;
        tavrik_record_rule rule;
        uint64_t records;
    };
    // In "\n\n\n" the first two bytes are one delimiter and the third is a last record of its own,
    // which makes 2. In the last row "\r", "\r\n" and "\r" end one record each, which makes 3. The
    // empty row matters for mode 0, since mmap refuses a length of 0.
    const Row rows[] = {
        {"", tavrik_delimiter_rule(bytes(nl), 1), 0},
        {"a\nb\n", tavrik_delimiter_rule(bytes(nl), 1), 2},
        {"a\nb", tavrik_delimiter_rule(bytes(nl), 1), 2}, // a last record without its newline
        {"\n\n\n", tavrik_delimiter_rule(bytes(blank), 2), 2},
        {"id,note\n1,\"two\nlines\"\n2,x", tavrik_csv_rule('"', ','), 3},
        {"a\rb\r\nc\r", tavrik_csv_rule('"', ','), 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.data));
        // Each row overwrites the same file, so the inputs are built anew for it.
        const std::string path = dir.write("count", row.data);
        Source src{&row.data};
        std::vector<tavrik_input> inputs = {
            tavrik_reader_input(read_string, &src, row.data.size())};
        for (uint32_t mode : {0u, 1u, 2u})
            inputs.push_back(tavrik_path_input(path.c_str(), mode, 65536));
        for (const tavrik_input& in : inputs) {
            uint64_t n = 99;
            EXPECT_EQ(tavrik_count_records(&in, &row.rule, &n), 0) << last_error();
            EXPECT_EQ(n, row.records);
        }
    }
    const std::string path = dir.write("open.csv", "a\n\"never closes\n");
    const tavrik_input in = tavrik_path_input(path.c_str(), TAVRIK_SOURCE_PREAD, 0);
    const tavrik_record_rule csv = tavrik_csv_rule('"', ',');
    uint64_t n = 99;
    // The quote is at offset 2, after "a" and the newline. A failed count leaves the caller's 99
    // in place rather than giving the records seen so far.
    EXPECT_EQ(tavrik_count_records(&in, &csv, &n), -1);
    EXPECT_EQ(last_error(),
              "counting records failed: unterminated quoted field: the quote at offset 2 never "
              "closes");
    EXPECT_EQ(tavrik_last_error_offset(), 2u);
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(tavrik_count_records(&in, &csv, nullptr), -1);
    EXPECT_EQ(last_error(), "out_count is null");
}

} // namespace
