// Plans and counts of compressed data against those of the same data uncompressed: gzip
// members cut at input-chosen places (each a start point), planned and counted by a record rule
// (newlines, CRLF, CSV with doubled quotes or an escape) on one thread or several that meet at
// start points, must give exactly the plain data's ranges and count, or fail alike.
//
// Input: a flags byte (bits 0-1: rule, bit 2: several threads, bits 3-5: threads - 1), the
// partition count, the number of members, a u16 position for each cut, then a seed repeated to
// make the data (so that members are long enough to stay start points).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

#if defined(TAVRIK_FUZZ_HAVE_ZLIB)
#include <zlib.h>

#include "compressed/compressed_input.h"
#include "compressed/compressed_plan.h"
#include "compressed/index_builder.h"
#include "source/plan_partition_ranges.h"
#include "support/sliced_source.h"

using namespace tavrik;
using namespace tavrik::fuzz;

namespace {

constexpr size_t kDataBytes =
    320 << 10; // members are start points 64 KiB (the least spacing) apart

std::string gzip_member(const uint8_t* data, size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, size) + 32, '\0');
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (::deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

int64_t read_plain(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
    const auto* data = static_cast<const std::vector<uint8_t>*>(context);
    const size_t n = offset >= data->size() ? 0 : std::min(length, data->size() - offset);
    std::memcpy(buffer, data->data() + offset, n);
    return static_cast<int64_t>(n);
}

RecordRule rule_of(uint8_t kind, uint32_t threads) {
    static const uint8_t crlf[] = {'\r', '\n'};
    CsvDialect escaped;
    escaped.has_escape = true;
    escaped.escape = '\\';
    escaped.doublequote = false;
    switch (kind & 3) {
    case 0:
        return RecordRule::delimited(reinterpret_cast<const uint8_t*>("\n"), 1, threads).value();
    case 1:
        return RecordRule::csv_records(CsvDialect{}, threads).value();
    case 2:
        return RecordRule::csv_records(escaped, threads).value();
    default:
        return RecordRule::delimited(crlf, 2, threads).value();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    Input in(bytes, size);
    const uint8_t flags = in.u8();
    const uint64_t count = 1 + in.u8() % 48;
    const size_t members = 1 + in.u8() % 8;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < members; ++i)
        cuts.push_back(in.u8() | (size_t{in.u8()} << 8));
    std::vector<uint8_t> seed;
    while (!in.empty())
        seed.push_back(in.u8());
    if (seed.empty()) seed.push_back('\n');
    std::vector<uint8_t> data;
    while (data.size() < kDataBytes)
        data.insert(data.end(), seed.begin(), seed.end());

    std::vector<size_t> at{0};
    for (const size_t c : cuts)
        at.push_back(c * data.size() / 65536);
    at.push_back(data.size());
    std::sort(at.begin(), at.end());
    std::string compressed;
    for (size_t i = 0; i + 1 < at.size(); ++i)
        if (at[i + 1] > at[i] || i == 0)
            compressed += gzip_member(data.data() + at[i], at[i + 1] - at[i]);

    const bool concurrent = (flags & 4) != 0;
    const RecordRule rule = rule_of(flags, concurrent ? 1 + ((flags >> 3) & 7) : 1);
    PlanInput plain;
    plain.kind = PlanInput::Kind::Reader;
    plain.read = read_plain;
    plain.context = &data;
    plain.size = data.size();
    const auto want = plan_ranges(plain, count, rule);
    const auto want_count = count_records(plain, rule);

    OpenedInput opened;
    opened.source = std::make_unique<test::SlicedSource>(compressed, 1 + (flags >> 1) * 97);
    opened.identity.size = compressed.size();
    auto index = build_index(opened, Format::Gzip, 0x10000, 1);
    FUZZ_CHECK(index.has_value(), index.error().text());
    const auto got = plan_decompressed(index.value(), *opened.source, count, rule, concurrent);
    const auto got_count = count_decompressed(index.value(), *opened.source, rule, concurrent);
    FUZZ_CHECK(got.has_value() == want.has_value(),
               got.has_value() ? want.error().text() : got.error().text());
    if (want)
        FUZZ_CHECK(got.value() == want.value(),
                   describe(got.value()) + " vs " + describe(want.value()));
    FUZZ_CHECK(got_count.has_value() == want_count.has_value(), "counts fail differently");
    if (want_count)
        FUZZ_CHECK(got_count.value() == want_count.value(),
                   std::to_string(got_count.value()) + " vs " + std::to_string(want_count.value()));
    return 0;
}

#else

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) {
    return 0;
}

#endif
