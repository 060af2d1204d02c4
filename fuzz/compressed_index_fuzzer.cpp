// Saved indexes and checkpoints from anywhere: the reader refuses what is not one with a
// StaleIndex error, and whatever it accepts is restored (a decoder opened at each point, over
// the compressed bytes that follow in the input) without reading out of bounds or hanging.
//
// Input: a flags byte (bit 0: checkpoint, else index), a u16 length L, L bytes of saved form,
// then the compressed data it claims to describe.
#include <cstdint>
#include <string>
#include <vector>

#include "compressed/index_format.h"
#include "compressed/point_decoder.h"
#include "fuzz_support.h"
#include "support/sliced_source.h"

using namespace tavrik;

namespace {

void restore(const ByteSource& s, Format f, const StartPoint& p) {
    auto d = open_point_decoder(s, f, p);
    if (!d) return;
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 64; ++i) { // a little of each: enough to walk into the data
        auto got = d.value()->read(buf);
        if (!got || got.value() == 0) return;
    }
}

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool checkpoint = data[0] & 1;
    const size_t len = std::min<size_t>(size - 3, data[1] | (size_t{data[2]} << 8));
    const std::vector<uint8_t> saved(data + 3, data + 3 + len);
    const std::string rest(reinterpret_cast<const char*>(data) + 3 + len, size - 3 - len);
    const test::SlicedSource source(rest, 4096);
    if (checkpoint) {
        // The size the checkpoint claims, so that the rest of it is checked.
        const uint64_t claimed = saved.size() >= 24 ? le64(saved.data() + 16) : 0;
        auto c = decode_checkpoint(saved, claimed);
        if (!c) {
            FUZZ_CHECK(c.error().error_kind() == ErrorKind::StaleIndex, c.error().text());
            return 0;
        }
        FUZZ_CHECK(encode_checkpoint(c.value()) == saved, "checkpoint round trip");
        restore(source, c.value().format, c.value().point);
        return 0;
    }
    InputIdentity identity;
    if (saved.size() >= 64) {
        identity.size = le64(saved.data() + 16);
        identity.is_file = saved[24] != 0;
        identity.mtime_ns = static_cast<int64_t>(le64(saved.data() + 32));
        identity.ctime_ns = static_cast<int64_t>(le64(saved.data() + 40));
        identity.inode = le64(saved.data() + 48);
        identity.device = le64(saved.data() + 56);
    }
    auto index = decode_index(saved, identity);
    if (!index) {
        FUZZ_CHECK(index.error().error_kind() == ErrorKind::StaleIndex, index.error().text());
        return 0;
    }
    FUZZ_CHECK(encode_index(index.value()) == saved, "index round trip");
    for (const StartPoint& p : index.value().points)
        restore(source, index.value().format, p);
    (void)index.value().point_before(index.value().decompressed_size);
    return 0;
}
