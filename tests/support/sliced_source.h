// A ByteSource over bytes in memory that answers every read with at most max_read bytes, so
// that readers meet short reads at every size; safe to read from several threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "source/byte_source.h"

namespace tavrik::test {

class SlicedSource final : public ByteSource {
  public:
    SlicedSource(std::string_view bytes, uint64_t max_read) : bytes_(bytes), max_read_(max_read) {}
    uint64_t len() const override { return bytes_.size(); }
    Result<uint64_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
        if (buf.empty() || offset >= bytes_.size()) return uint64_t{0};
        const uint64_t n = std::min<uint64_t>({buf.size(), bytes_.size() - offset, max_read_});
        std::memcpy(buf.data(), bytes_.data() + offset, n);
        return n;
    }
    std::optional<Bytes> as_slice() const override { return std::nullopt; }

  private:
    std::string_view bytes_;
    uint64_t max_read_;
};

} // namespace tavrik::test
