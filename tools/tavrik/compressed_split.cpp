// split of a compressed file: the pieces hold decompressed records (compressing them again is the
// job of a filter, not of split).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "tavrik/compressed_input.h"
#include "tavrik/errors.h"

namespace tavrik::cli {

namespace {
void write_pieces(const CompressedFile& file, const RangeList& ranges, const std::string& prefix,
                  size_t digits, std::vector<uint8_t>& buffer, std::vector<std::string>& written);
}

// Writes one file for each planned range, which can be fewer than n. note_fewer is called before
// the first file is created, with the number of pieces, the total size and the largest piece.
int split_compressed(const CompressedFile& file, uint64_t n, const RecordRule& rule,
                     const std::string& prefix, size_t digits,
                     const std::function<void(size_t, uint64_t, uint64_t)>& note_fewer) {
    const RangeList ranges = file.plan(n, rule);
    uint64_t most = 0;
    for (const ByteRange& r : ranges.ranges)
        most = std::max(most, r.end - r.start);
    note_fewer(ranges.ranges.size(), ranges.file_size(), most);
    std::vector<uint8_t> buffer(size_t{1} << 18);
    // A stream that fails to decode part-way leaves no pieces behind.
    std::vector<std::string> written;
    try {
        write_pieces(file, ranges, prefix, digits, buffer, written);
    } catch (...) {
        for (const std::string& name : written)
            ::unlink(name.c_str());
        throw;
    }
    return 0;
}

namespace {

void write_pieces(const CompressedFile& file, const RangeList& ranges, const std::string& prefix,
                  size_t digits, std::vector<uint8_t>& buffer, std::vector<std::string>& written) {
    for (size_t i = 0; i < ranges.ranges.size(); ++i) {
        std::string number = std::to_string(i);
        // Pads to at least `digits` places: with 3, piece 7 becomes "007". The min keeps the
        // subtraction from wrapping below zero, so piece 1000 stays "1000".
        number.insert(0, digits - std::min(digits, number.size()), '0');
        const std::string name = prefix + number;
        const UniqueFd out(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!out) work_error("cannot create " + name + ": " + std::strerror(errno));
        // Recorded once the file exists and before any data goes in, so a piece that fails
        // half-written is removed too, while a name that could not be opened is not.
        written.push_back(name);
        RangeReader reader = file.reader(ranges.ranges[i].start, ranges.ranges[i].end);
        while (const size_t got = reader.read(buffer.data(), buffer.size())) {
            size_t done = 0;
            while (done < got) {
                const ssize_t w = ::write(out.get(), buffer.data() + done, got - done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) work_error("writing " + name + ": " + std::strerror(errno));
                // write() may take fewer bytes than offered, so the rest of the block is offered
                // again before the next read replaces it.
                done += static_cast<size_t>(w);
            }
        }
    }
}

} // namespace

} // namespace tavrik::cli
