// Quote-aware CSV cuts against the byte-by-byte reference parser, under every kernel this CPU
// runs: chunks and partitions in memory, the streaming planner over a source whose reads are cut
// at input-chosen sizes, and the same data cut into 2 to 8 segments at input-chosen points, read
// independently (on threads) and composed, and summarised segment by segment through the C
// interface (empty segments too) and composed there, and counted segment by segment. All must
// give exactly the reference's record ends (or count), or its unterminated-quote error.
//
// Input: a flags byte (alphabet folding, dialect, escape, doublequote, byte-order mark), the
// target size, the partition count, the scan buffer size, a read size, the segment count, one
// byte per split point, then the data.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "scanner/csv_records.h"
#include "scanner/csv_segments.h"
#include "scanner/search_kernels.h"
#include "source/csv_planner.h"
#include "support/naive_csv.h"
#include "support/sliced_source.h"
#include "tavrik.h"

using namespace tavrik;
using namespace tavrik::fuzz;

namespace {

constexpr size_t kMaxData = 1 << 13;

void check(const Result<Ranges, IoError>& got, const tavrik::test::NaiveCsv& naive,
           const Ranges& want, const char* what) {
    if (naive.unterminated_quote) {
        const std::string error = "unterminated quoted field: the quote at offset " +
                                  std::to_string(*naive.unterminated_quote) + " never closes";
        FUZZ_CHECK(!got && got.error().text() == error, std::string(what) + ": " + error);
        return;
    }
    FUZZ_CHECK(got.has_value(), std::string(what) + ": " + got.error().text());
    FUZZ_CHECK(got.value() == want,
               std::string(what) + ": " + describe(got.value()) + " want " + describe(want));
}

// Segments [bounds[k], bounds[k + 1]) summarised apart through the C interface and composed:
// range k must start at the first record end at or after bounds[k] (0 at the data's start).
void check_summaries(const std::vector<uint8_t>& bytes, const CsvDialect& d,
                     const std::vector<uint64_t>& splits, const tavrik::test::NaiveCsv& naive) {
    tavrik_record_rule rule = tavrik_csv_rule(d.quote, d.separator);
    if (d.has_escape) {
        rule.escape = d.escape;
        rule.csv_flags |= TAVRIK_CSV_ESCAPE;
    }
    if (!d.doublequote) rule.csv_flags |= TAVRIK_CSV_NO_DOUBLEQUOTE;
    std::vector<uint64_t> bounds{0};
    bounds.insert(bounds.end(), splits.begin(), splits.end());
    bounds.push_back(bytes.size());
    const size_t parts = bounds.size() - 1;
    std::vector<std::vector<uint8_t>> summaries(parts);
    std::vector<const uint8_t*> ptrs;
    std::vector<size_t> sizes;
    for (size_t k = 0; k < parts; ++k) {
        summaries[k].resize(TAVRIK_SEGMENT_SUMMARY_MAX_SIZE);
        size_t size = 0;
        const int32_t rc = tavrik_summarize_segment(
            &rule, bytes.data() + bounds[k], bounds[k + 1] - bounds[k], bounds[k], k + 1 == parts,
            summaries[k].data(), summaries[k].size(), &size);
        FUZZ_CHECK(rc == 0, tavrik_last_error());
        ptrs.push_back(summaries[k].data());
        sizes.push_back(size);
    }
    std::vector<::ByteRange> got(parts);
    const int32_t rc =
        tavrik_compose_segments(&rule, ptrs.data(), sizes.data(), parts, got.data(), parts);
    if (naive.unterminated_quote) {
        FUZZ_CHECK(rc == -1 && tavrik_last_error_kind() == TAVRIK_ERROR_UNTERMINATED_QUOTE &&
                       tavrik_last_error_offset() == *naive.unterminated_quote,
                   "composed summaries: the unterminated quote");
        return;
    }
    FUZZ_CHECK(rc == 0, tavrik_last_error());
    const std::vector<uint64_t>& ends = naive.record_ends;
    for (size_t k = 0; k < parts; ++k) {
        const auto e = std::lower_bound(ends.begin(), ends.end(), bounds[k]);
        const uint64_t want = bounds[k] == 0 ? 0 : e == ends.end() ? bytes.size() : *e;
        FUZZ_CHECK(got[k].start == want && (k == 0 || got[k - 1].end == want),
                   "composed summaries: range " + std::to_string(k) + " starts at " +
                       std::to_string(got[k].start) + ", want " + std::to_string(want));
    }
    FUZZ_CHECK(got[parts - 1].end == bytes.size(), "composed summaries: the last range's end");
}

// The record count of the segments counted apart and composed: the reference's ends, plus one
// for bytes after the last.
void check_count(const std::vector<uint8_t>& bytes, const CsvDialect& d,
                 const std::vector<uint64_t>& splits, const tavrik::test::NaiveCsv& naive) {
    const auto got = count_csv_segments(
        d, bytes.size(), splits, [&](uint64_t begin, uint64_t end, CsvSegmentCounter& counter) {
            counter.feed_all(Bytes(bytes).subspan(begin, end - begin));
            return std::optional<IoError>();
        });
    if (naive.unterminated_quote) {
        FUZZ_CHECK(!got && got.error().offset() == *naive.unterminated_quote,
                   "segment count: the unterminated quote");
        return;
    }
    const std::vector<uint64_t>& ends = naive.record_ends;
    const uint64_t last = ends.empty() ? 0 : ends.back();
    const uint64_t want = ends.size() + (last < bytes.size() ? 1 : 0);
    FUZZ_CHECK(got && got.value() == want, "segment count, want " + std::to_string(want));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.u8();
    const uint64_t target = in.size_like();
    const uint64_t count = in.size_like();
    const uint64_t scan = 1 + in.u8() * 3;
    const uint64_t max_read = 1 + in.u8();
    const size_t segments = 2 + in.u8() % 7;
    std::vector<uint8_t> split_bytes = in.bytes(segments - 1);
    CsvDialect d = (flags & 2) != 0 ? CsvDialect{'\'', '\t'} : CsvDialect{};
    d.has_escape = (flags & 4) != 0;
    d.escape = '\\';
    d.doublequote = (flags & 8) == 0;
    std::vector<uint8_t> bytes = in.rest();
    if (bytes.size() > kMaxData) bytes.resize(kMaxData);
    // Most inputs fold onto the bytes that matter, so that quotes, separators, escapes and
    // newlines meet.
    if (flags & 1) {
        const uint8_t alphabet[] = {d.quote, d.separator, '\n', '\r', 'a', d.quote, '\\', 'c'};
        for (auto& b : bytes)
            b = alphabet[b % sizeof alphabet];
    }
    if (flags & 16) bytes.insert(bytes.begin(), {0xef, 0xbb, 0xbf});
    std::vector<uint64_t> splits;
    for (uint8_t b : split_bytes)
        if (!bytes.empty()) splits.push_back(b * bytes.size() / 256);
    std::sort(splits.begin(), splits.end());

    const auto naive = tavrik::test::naive_csv(
        as_text(bytes), {static_cast<char>(d.quote), static_cast<char>(d.separator),
                         d.has_escape ? static_cast<int>(d.escape) : -1, d.doublequote});
    const Ranges want_chunks =
        tavrik::test::naive_csv_chunks(naive.record_ends, bytes.size(), target);
    const Ranges want_parts =
        tavrik::test::naive_csv_partitions(naive.record_ends, bytes.size(), count);
    const tavrik::test::SlicedSource source(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_read);
    for (SearchKernel k :
         {SearchKernel::word, SearchKernel::sse2, SearchKernel::avx2, SearchKernel::avx512}) {
        if (!tavrik::testing::supported(k)) continue;
        tavrik::testing::force_search_kernel(k);
        check(find_csv_chunk_boundaries(Bytes(bytes), target, d), naive, want_chunks, "chunks");
        check(find_csv_partition_boundaries(Bytes(bytes), count, d), naive, want_parts,
              "partitions");
        check(plan_csv_partition_boundaries(source, count, d, scan), naive, want_parts, "planner");
        check(cut_csv_segments(Bytes(bytes), count, d, splits), naive, want_parts, "segments");
        check(plan_csv_segments(source, count, d, scan, splits), naive, want_parts,
              "planned segments");
        check_summaries(bytes, d, splits, naive);
        check_count(bytes, d, splits, naive);
    }
    tavrik::testing::force_search_kernel(tavrik::testing::best_search_kernel());
    return 0;
}
