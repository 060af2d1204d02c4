// The streaming planner against the in-memory partitioner: a source whose reads are cut at
// input-chosen sizes, with an input-chosen scan buffer, must give exactly the ranges that
// find_partition_boundaries_pattern gives over the same bytes; a read that fails must come back
// as the planner's error, unchanged, with no ranges.
//
// Input: a flags byte (pattern length 1 to 4 or longer, alphabet folding, number of read sizes),
// the partition count, the scan buffer size, the failing read's number (0: none), the read
// sizes, the pattern, then the data.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "scanner/partition_boundaries.h"
#include "source/byte_source.h"
#include "source/planner.h"

using namespace tavrik;
using namespace tavrik::fuzz;

namespace {

constexpr size_t kMaxData = 1 << 14;

// Serves the bytes in reads no longer than the next of its read sizes (cycling), and fails its
// fail_at-th read with EIO. It also checks the requests the planner makes: never larger than
// the planner's window.
class SplitSource final : public ByteSource {
  public:
    SplitSource(const std::vector<uint8_t>& bytes, std::vector<uint64_t> sizes, uint64_t fail_at,
                uint64_t max_request, bool whole)
        : bytes_(bytes), sizes_(std::move(sizes)), fail_at_(fail_at), max_request_(max_request),
          whole_(whole) {}

    uint64_t len() const override { return bytes_.size(); }

    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
        FUZZ_CHECK(buf.size() <= max_request_,
                   "read of " + std::to_string(buf.size()) + " bytes, more than the buffer");
        ++reads_;
        if (reads_ == fail_at_) return unexpected(IoError::os(EIO));
        if (buf.empty() || offset >= bytes_.size()) return uint64_t{0};
        uint64_t n = std::min<uint64_t>(buf.size(), bytes_.size() - offset);
        if (!sizes_.empty()) n = std::min(n, sizes_[(reads_ - 1) % sizes_.size()]);
        std::memcpy(buf.data(), bytes_.data() + offset, n);
        return n;
    }

    std::optional<Bytes> as_slice() const override {
        if (!whole_) return std::nullopt;
        return Bytes(bytes_);
    }

    uint64_t reads() const { return reads_; }

  private:
    const std::vector<uint8_t>& bytes_;
    std::vector<uint64_t> sizes_;
    uint64_t fail_at_;
    uint64_t max_request_;
    bool whole_;
    mutable uint64_t reads_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.u8();
    const uint64_t count = in.size_like();
    // Small buffers make many probes; the planner takes max(scan, pattern length).
    uint64_t scan = in.u8();
    if (flags & 0x40) scan = scan * 257 + in.u8();
    const uint64_t fail_at = in.u8() % 64;
    std::vector<uint64_t> sizes;
    for (int k = (flags >> 3) & 7; k > 0; --k)
        sizes.push_back(1 + in.u8());
    size_t m = 1 + (flags & 3);
    if (flags & 0x80) m += in.u8() % 64; // patterns longer than small probes
    std::vector<uint8_t> pat = in.bytes(m);
    if (pat.empty()) pat.push_back('\n');
    std::vector<uint8_t> bytes = in.rest();
    if (bytes.size() > kMaxData) bytes.resize(kMaxData);
    if (flags & 4)
        for (auto& b : bytes)
            b = b % (pat.size() + 1) < pat.size() ? pat[b % (pat.size() + 1)] : 'x';

    const Ranges want = find_partition_boundaries_pattern(Bytes(bytes), count, Bytes(pat));
    FUZZ_CHECK(want == naive_partitions(bytes, count, pat), describe(want));
    // The planner's window: a full read of max(scan, L) new positions plus the L - 1 kept bytes.
    const uint64_t buffer =
        std::max<uint64_t>(std::max<uint64_t>(scan, 1), pat.size()) + (pat.size() - 1);

    // The streaming path.
    SplitSource stream(bytes, sizes, fail_at, buffer, false);
    const auto got = plan_partition_boundaries(stream, count, Bytes(pat), scan);
    if (fail_at != 0 && stream.reads() >= fail_at) {
        FUZZ_CHECK(!got.has_value(), "a failed read did not fail the plan");
        FUZZ_CHECK(got.error().kind() == IoError::Kind::Os && got.error().os_error() == EIO);
    } else {
        FUZZ_CHECK(got.has_value(), "plan failed: " + got.error().text());
        FUZZ_CHECK(got.value() == want, describe(got.value()) + " want " + describe(want));
        check_tiling(got.value(), bytes, pat, std::min<uint64_t>(count, bytes.size()));
    }
    if (count < 2 || bytes.empty()) FUZZ_CHECK(stream.reads() == 0, "read with nothing to plan");

    // The slice path reads nothing and gives the same ranges.
    SplitSource whole(bytes, sizes, 1, buffer, true);
    const auto direct = plan_partition_boundaries(whole, count, Bytes(pat), scan);
    FUZZ_CHECK(direct.has_value() && direct.value() == want && whole.reads() == 0);
    return 0;
}
