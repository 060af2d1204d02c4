#include "compressed/index_builder.h"
#include "common/thread_runner.h"

#include <string>

#include "common/regular_file.h"
#include "compressed/bzip2_index.h"
#include "compressed/compressed_error.h"
#include "compressed/gzip_index.h"
#include "compressed/xz_index.h"
#include "compressed/zstd_index.h"
#include "scanner/csv_records.h"
#include "source/mmap_source.h"
#include "source/pread_source.h"

namespace tavrik {
namespace {

// Start points closer than spacing / 16 (512 KiB by default) are not worth their bytes: a range
// that starts past one decodes that much more. BGZF's 64 KiB blocks and tiny zstd frames are
// thinned so; checkpoints, members, xz and bzip2 blocks are farther apart already.
constexpr uint64_t kThinningDivisor = 16;

void thin_points(std::vector<StartPoint>& points, uint64_t min_gap) {
    size_t kept = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (kept > 0 &&
            points[i].decompressed_offset - points[kept - 1].decompressed_offset < min_gap)
            continue;
        if (kept != i) points[kept] = std::move(points[i]);
        ++kept;
    }
    points.resize(kept);
}

// The parallel gzip pass reads the compressed data at once: a file that may be mapped is mapped
// read-only for it, so that its pages are the page cache's and not a copy in memory. Null
// where the source is no such file or cannot be mapped (the pass then reads it into memory).
std::unique_ptr<MmapSource> map_for_parallel_pass(const ByteSource& source) {
    const auto* file = dynamic_cast<const PreadSource*>(&source);
    if (file == nullptr || source.len() == 0) return nullptr;
    auto adopted = adopt_regular_file(file->descriptor());
    if (!adopted || adopted.value().size != source.len()) return nullptr;
    auto mapped = MmapFile::map(std::move(adopted).value());
    if (!mapped) return nullptr;
    return std::make_unique<MmapSource>(std::move(mapped).value());
}

} // namespace

Result<CompressedIndex, IoError> build_index(const OpenedInput& input, Format requested,
                                             uint64_t spacing, unsigned threads,
                                             deflate::InflateSink* sink) {
    const ByteSource& source = *input.source;
    auto head = read_head(source, kFormatMagicBytes);
    if (!head) return unexpected(std::move(head.error()));
    const Format found = detect_format(head.value());
    if (found == Format::None) {
        if (requested != Format::None)
            return unexpected(corrupt_data(
                requested, 0,
                std::string("not ") + std::string(format_name(requested)) + " data (wrong magic)"));
        return unexpected(IoError::invalid_input("input is not compressed"));
    }
    if (requested != Format::None && requested != found)
        return unexpected(corrupt_data(requested, 0,
                                       std::string("not ") + std::string(format_name(requested)) +
                                           " data (the magic is " +
                                           std::string(format_name(found)) + "'s)"));
    if (!format_supported(found)) return unexpected(unsupported_format(found));
    if (spacing == 0) spacing = kDefaultSpacing;
    spacing = std::max(spacing, kMinimumSpacing);
    threads = thread_count(threads);
    Result<CompressedIndex, IoError> built = unexpected(unsupported_format(found));
    switch (found) {
    case Format::Gzip: {
        const std::unique_ptr<MmapSource> mapped =
            threads > 1 && input.may_map ? map_for_parallel_pass(source) : nullptr;
        built = build_gzip_index(mapped ? *mapped : source, spacing, threads, sink);
        break;
    }
    case Format::Zstd:
        built = build_zstd_index(source, input.identity.is_file ? threads : 1);
        break;
    case Format::Xz:
        built = build_xz_index(source);
        break;
    case Format::Bzip2:
        built = build_bzip2_index(source, input.identity.is_file ? threads : 1);
        break;
    case Format::None:
        break;
    }
    if (!built) return built;
    built.value().identity = input.identity;
    built.value().spacing = spacing;
    thin_points(built.value().points, spacing / kThinningDivisor);
    return built;
}

} // namespace tavrik
