// The library's streaming reader of record ends, owned: data fed piece by piece, one
// left-to-right reading from the first byte, as the library reads a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tavrik.h"
#include "tavrik/options.h"

namespace tavrik::cli {

class RecordEnds {
  public:
    explicit RecordEnds(const RecordRule& rule);
    ~RecordEnds() { tavrik_record_ends_free(ends_); }
    RecordEnds(const RecordEnds&) = delete;
    RecordEnds& operator=(const RecordEnds&) = delete;

    // Reads on in the next `len` bytes of the data, stopping just after the `most`-th record end
    // it finds. Returns how many bytes it consumed; `found` is how many ends it found and `last`
    // the last of them (an offset in the data).
    size_t feed(const char* data, size_t len, size_t most, size_t& found, uint64_t& last);

    // The data ended: a record end that was waiting for the next byte, if any. An unterminated
    // quoted field comes back as its message in `error` (the library's words and offset).
    std::optional<uint64_t> finish(std::string& error);

    uint64_t consumed() const;

  private:
    tavrik_record_ends* ends_;
};

} // namespace tavrik::cli
