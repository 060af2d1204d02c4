// Quote-aware CSV cuts against the byte-by-byte reference parser, under every kernel this CPU
// runs: chunks and partitions in memory, the streaming planner over a source whose reads are cut
// at input-chosen sizes, and the same data cut into 2 to 8 segments at input-chosen points, read
// independently (on threads) and composed. All must give exactly the reference's record ends,
// or its unterminated-quote error.
//
// Input: a flags byte (alphabet folding, dialect, escape, doublequote, byte-order mark), the
// target size, the partition count, the scan buffer size, a read size, the segment count, one
// byte per split point, then the data.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "scanner/csv_records.h"
#include "scanner/csv_segments.h"
#include "scanner/search_kernels.h"
#include "source/csv_planner.h"
#include "support/naive_csv.h"
#include "support/sliced_source.h"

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
    }
    tavrik::testing::force_search_kernel(tavrik::testing::best_search_kernel());
    return 0;
}
