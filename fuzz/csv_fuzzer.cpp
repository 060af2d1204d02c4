// Quote-aware CSV cuts against the byte-by-byte reference parser: chunks and partitions in
// memory, and the streaming planner over a source whose reads are cut at input-chosen sizes,
// must give exactly the reference's record ends, or its unterminated-quote error.
//
// Input: a flags byte (alphabet folding, dialect), the target size, the partition count, the
// scan buffer size, a read size, then the data.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "scanner/csv_records.h"
#include "source/csv_planner.h"
#include "support/naive_csv.h"

using namespace tavrik;
using namespace tavrik::fuzz;

namespace {

constexpr size_t kMaxData = 1 << 13;

class SplitSource final : public ByteSource {
  public:
    SplitSource(const std::vector<uint8_t>& bytes, uint64_t max_read)
        : bytes_(bytes), max_read_(max_read) {}
    uint64_t len() const override { return bytes_.size(); }
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
        if (buf.empty() || offset >= bytes_.size()) return uint64_t{0};
        const uint64_t n = std::min<uint64_t>({buf.size(), bytes_.size() - offset, max_read_});
        std::memcpy(buf.data(), bytes_.data() + offset, n);
        return n;
    }
    std::optional<Bytes> as_slice() const override { return std::nullopt; }

  private:
    const std::vector<uint8_t>& bytes_;
    uint64_t max_read_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.u8();
    const uint64_t target = in.size_like();
    const uint64_t count = in.size_like();
    const uint64_t scan = 1 + in.u8() * 3;
    const uint64_t max_read = 1 + in.u8();
    const CsvDialect d = (flags & 2) != 0 ? CsvDialect{'\'', '\t'} : CsvDialect{};
    std::vector<uint8_t> bytes = in.rest();
    if (bytes.size() > kMaxData) bytes.resize(kMaxData);
    // Most inputs fold onto the bytes that matter, so that quotes, separators and newlines meet.
    if (flags & 1) {
        const uint8_t alphabet[] = {d.quote, d.separator, '\n', '\r', 'a', d.quote, 'b', 'c'};
        for (auto& b : bytes)
            b = alphabet[b % sizeof alphabet];
    }
    const std::string_view text = as_text(bytes);
    const auto naive =
        tavrik::test::naive_csv(text, static_cast<char>(d.quote), static_cast<char>(d.separator));

    const auto chunks = find_csv_chunk_boundaries(Bytes(bytes), target, d);
    const auto parts = find_csv_partition_boundaries(Bytes(bytes), count, d);
    const SplitSource source(bytes, max_read);
    const auto planned = plan_csv_partition_boundaries(source, count, d, scan);
    if (naive.unterminated_quote) {
        const std::string want = "unterminated quoted field: the quote at offset " +
                                 std::to_string(*naive.unterminated_quote) + " never closes";
        FUZZ_CHECK(!chunks && chunks.error().text() == want, "chunks: " + want);
        FUZZ_CHECK(!parts && parts.error().text() == want, "partitions: " + want);
        FUZZ_CHECK(!planned && planned.error().text() == want, "planner: " + want);
        return 0;
    }
    FUZZ_CHECK(chunks.has_value() && parts.has_value() && planned.has_value());
    const Ranges want_chunks =
        tavrik::test::naive_csv_chunks(naive.record_ends, bytes.size(), target);
    const Ranges want_parts =
        tavrik::test::naive_csv_partitions(naive.record_ends, bytes.size(), count);
    FUZZ_CHECK(chunks.value() == want_chunks,
               describe(chunks.value()) + " want " + describe(want_chunks));
    FUZZ_CHECK(parts.value() == want_parts,
               describe(parts.value()) + " want " + describe(want_parts));
    FUZZ_CHECK(planned.value() == want_parts, "planner " + describe(planned.value()));
    return 0;
}
