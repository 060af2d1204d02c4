// Compressed test files made at test time with the installed tools (gzip, pigz, bgzip, zstd,
// pzstd, xz, bzip2), next to the data they decompress to.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {

// Reads a compressed buffer through a reader input, so that tests may damage the bytes under an
// index built from the good ones (a file's identity would change with its bytes).
struct Buffer {
    std::string bytes;
    static int64_t read(void* ctx, uint64_t offset, uint8_t* out, size_t n) {
        const auto& b = static_cast<Buffer*>(ctx)->bytes;
        if (offset >= b.size()) return 0;
        const size_t k = std::min<size_t>(n, b.size() - offset);
        std::memcpy(out, b.data() + offset, k);
        return static_cast<int64_t>(k);
    }
    tavrik_input input() { return tavrik_reader_input(&Buffer::read, this, bytes.size()); }
};

// The plan of the input by the rule: through the index when one is given, else tavrik_plan.
inline std::vector<::ByteRange> plan_of(const tavrik_index* index, const tavrik_input& in, size_t n,
                                        const tavrik_record_rule& rule) {
    std::vector<::ByteRange> ranges(n);
    size_t count = 0;
    const int32_t rc = index == nullptr
                           ? tavrik_plan(&in, n, &rule, ranges.data(), n, &count)
                           : tavrik_index_plan(index, &in, n, &rule, ranges.data(), n, &count);
    EXPECT_EQ(rc, 0) << (tavrik_last_error() ? tavrik_last_error() : "");
    ranges.resize(count);
    return ranges;
}

inline bool same_plan(const std::vector<::ByteRange>& a, const std::vector<::ByteRange>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
    return true;
}

struct CompressorCase {
    const char* name;
    uint32_t format;     // TAVRIK_FORMAT_*
    const char* command; // reads the plain file $IN, writes the compressed file $OUT
    uint32_t structure;  // TAVRIK_STRUCTURE_* of its index at a 64 KiB spacing
};

inline void PrintTo(const CompressorCase& c, std::ostream* os) {
    *os << c.name;
}

// Every way of making each format that the library plans differently.
inline const std::vector<CompressorCase>& compressor_cases() {
    static const std::vector<CompressorCase> cases = {
        {"gzip", TAVRIK_FORMAT_GZIP, "gzip -6 -c \"$IN\" > \"$OUT\"", TAVRIK_STRUCTURE_CHECKPOINTS},
        {"gzip_named", TAVRIK_FORMAT_GZIP, "gzip -N -c \"$IN\" > \"$OUT\"",
         TAVRIK_STRUCTURE_CHECKPOINTS},
        {"pigz", TAVRIK_FORMAT_GZIP, "pigz -p 2 -c \"$IN\" > \"$OUT\"",
         TAVRIK_STRUCTURE_CHECKPOINTS},
        {"gzip_members", TAVRIK_FORMAT_GZIP,
         "head -c 300000 \"$IN\" | gzip -c > \"$OUT\" && tail -c +300001 \"$IN\" | gzip -1 -c >> "
         "\"$OUT\"",
         TAVRIK_STRUCTURE_CHECKPOINTS},
        {"bgzf", TAVRIK_FORMAT_GZIP, "bgzip -c \"$IN\" > \"$OUT\"", TAVRIK_STRUCTURE_BLOCKS},
        {"zstd", TAVRIK_FORMAT_ZSTD, "zstd -q -c \"$IN\" > \"$OUT\"", TAVRIK_STRUCTURE_SINGLE},
        {"zstd_frames", TAVRIK_FORMAT_ZSTD,
         "head -c 300000 \"$IN\" | zstd -q -c > \"$OUT\" && tail -c +300001 \"$IN\" | zstd -q -c "
         ">> \"$OUT\"",
         TAVRIK_STRUCTURE_MEMBERS},
        // pzstd makes one frame (after its skippable frame) of inputs this small.
        {"pzstd", TAVRIK_FORMAT_ZSTD, "pzstd -q -p 2 -c \"$IN\" > \"$OUT\"",
         TAVRIK_STRUCTURE_SINGLE},
        {"xz", TAVRIK_FORMAT_XZ, "xz -c \"$IN\" > \"$OUT\"", TAVRIK_STRUCTURE_SINGLE},
        {"xz_blocks", TAVRIK_FORMAT_XZ, "xz -T2 --block-size=200000 -c \"$IN\" > \"$OUT\"",
         TAVRIK_STRUCTURE_BLOCKS},
        {"bzip2", TAVRIK_FORMAT_BZIP2, "bzip2 -1 -c \"$IN\" > \"$OUT\"", TAVRIK_STRUCTURE_BLOCKS},
        {"bzip2_streams", TAVRIK_FORMAT_BZIP2,
         "head -c 300000 \"$IN\" | bzip2 -c > \"$OUT\" && tail -c +300001 \"$IN\" | bzip2 -2 -c >> "
         "\"$OUT\"",
         TAVRIK_STRUCTURE_BLOCKS},
    };
    return cases;
}

// Runs the case's command on `plain`, writing `compressed`; false when the tool is missing.
inline bool compress_with(const CompressorCase& c, const std::string& plain,
                          const std::string& compressed) {
    const std::string cmd = "IN='" + plain + "' OUT='" + compressed + "' sh -c '" +
                            std::string(c.command) + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Log-like text: lines of varying length, some long, with a few repeats.
inline std::string log_text(size_t bytes, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s;
    s.reserve(bytes + 200);
    std::uniform_int_distribution<int> len(0, 120);
    while (s.size() < bytes) {
        const int n = rng() % 50 == 0 ? 3000 : len(rng);
        s += "line " + std::to_string(s.size()) + " ";
        s += random_bytes(rng, static_cast<size_t>(n), "abcdefghij klmnop,");
        s += '\n';
    }
    return s;
}

// CSV whose quoted fields hold newlines, doubled quotes and separators.
inline std::string csv_text(size_t bytes, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s = "id,text,n\n";
    while (s.size() < bytes) {
        s += std::to_string(s.size()) + ",\"";
        for (char c : random_bytes(rng, rng() % 200, "abc de\n,\""))
            s += c == '"' ? std::string("\"\"") : std::string(1, c);
        s += "\"," + std::to_string(rng() % 1000) + "\n";
    }
    return s;
}

} // namespace tavrik::test
