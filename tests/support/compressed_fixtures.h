// Compressed test files made at test time with the installed tools (gzip, pigz, bgzip, zstd,
// pzstd, xz, bzip2), next to the data they decompress to.
#pragma once

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik::test {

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
