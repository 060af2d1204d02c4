// Chunking and partitioning, byte and pattern forms, against the naive definitions, plus the
// invariants every result must keep. The data sits against an inaccessible page so that a read
// past its end faults.
//
// Input: a flags byte (pattern length 1 to 4; whether to fold the data onto a small alphabet of
// pattern bytes so that occurrences are frequent), the target size, the partition count, the
// pattern, then the data.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "scanner/chunk_boundaries.h"
#include "scanner/partition_boundaries.h"

using namespace tavrik;
using namespace tavrik::fuzz;

namespace {

constexpr size_t kMaxData = 1 << 14;

void check_boundary_list(Input& in, uint64_t len) {
    // ranges_from_boundaries over an ascending list that may repeat values and start at 0.
    std::vector<uint64_t> cuts;
    uint64_t at = 0;
    for (uint8_t k = in.u8() % 8; k > 0 && at < len; --k) {
        at = std::min<uint64_t>(len, at + in.u8() % 4);
        cuts.push_back(at);
    }
    const Ranges got = ranges_from_boundaries(len, cuts);
    const Ranges want = tavrik::test::naive_ranges_between(len, cuts);
    FUZZ_CHECK(got == want, describe(got) + " want " + describe(want));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GuardedBuffer buf(kMaxData);
    Input in(data, size);
    const uint8_t flags = in.u8();
    const uint64_t target = in.size_like();
    const uint64_t count = in.size_like();
    std::vector<uint8_t> pat = in.bytes(1 + (flags & 3));
    if (pat.empty()) pat.push_back('\n');
    std::vector<uint8_t> bytes = in.rest();
    if (bytes.size() > kMaxData) bytes.resize(kMaxData);
    if (flags & 4) {
        // Fold onto the pattern's bytes plus one filler, so that whole occurrences, overlapping
        // ones and near misses are common.
        for (auto& b : bytes)
            b = b % (pat.size() + 1) < pat.size() ? pat[b % (pat.size() + 1)] : 'x';
    }

    const Bytes view(buf.place_at_end(bytes.data(), bytes.size()), bytes.size());
    const Bytes p(pat);
    const uint64_t len = bytes.size();

    const Ranges chunks_want = naive_chunks(bytes, target, pat);
    const Ranges chunks = find_chunk_boundaries_pattern(view, target, p);
    FUZZ_CHECK(chunks == chunks_want, describe(chunks) + " want " + describe(chunks_want));
    check_tiling(chunks, bytes, pat, len);
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
        FUZZ_CHECK(chunks[i].end - chunks[i].start >= std::max<uint64_t>(target, 1) + pat.size(),
                   describe(chunks));

    const Ranges parts_want = naive_partitions(bytes, count, pat);
    const Ranges parts = find_partition_boundaries_pattern(view, count, p);
    FUZZ_CHECK(parts == parts_want, describe(parts) + " want " + describe(parts_want));
    check_tiling(parts, bytes, pat, std::min(count, len));

    // The byte forms answer exactly as a one-byte pattern does.
    const std::vector<uint8_t> one{pat[0]};
    const Ranges byte_chunks = find_chunk_boundaries(view, target, pat[0]);
    FUZZ_CHECK(byte_chunks == naive_chunks(bytes, target, one), describe(byte_chunks));
    FUZZ_CHECK(byte_chunks == find_chunk_boundaries_pattern(view, target, Bytes(one)));
    const Ranges byte_parts = find_partition_boundaries(view, count, pat[0]);
    FUZZ_CHECK(byte_parts == naive_partitions(bytes, count, one), describe(byte_parts));
    FUZZ_CHECK(byte_parts == find_partition_boundaries_pattern(view, count, Bytes(one)));

    check_boundary_list(in, len);
    return 0;
}
