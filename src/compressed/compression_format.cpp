/*
 * Recognises a format from the first bytes of the data and reports which formats this build can
 * decode. Detection compares fixed magics and answers None when they do not match, while
 * may_be_compressed separates "not compressed" from "too short to tell" by testing prefixes of the
 * same magics. Support is settled at build time by the codec macros, so a format can be recognised
 * and still not be readable.
 */
#include "compressed/compression_format.h"

#include <algorithm>
#include <array>

namespace tavrik {
namespace {

constexpr std::array<uint8_t, 2> kGzipMagic{0x1f, 0x8b};
constexpr std::array<uint8_t, 4> kZstdMagic{0x28, 0xb5, 0x2f, 0xfd};
constexpr std::array<uint8_t, 6> kXzMagic{0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
constexpr std::array<uint8_t, 3> kBzip2Magic{'B', 'Z', 'h'};

template <size_t N> bool starts_with(Bytes head, const std::array<uint8_t, N>& magic) {
    // The size test comes first, so the comparison never runs past a short head.
    return head.size() >= N && std::equal(magic.begin(), magic.end(), head.begin());
}

// A prefix of `magic`: more bytes may still make it match.
template <size_t N> bool prefix_of(Bytes head, const std::array<uint8_t, N>& magic) {
    // Compares only the bytes both sides have, so an empty head matches every magic and the single
    // byte 0x1f still matches gzip.
    const size_t n = std::min(head.size(), N);
    return std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n), magic.begin());
}

// zstd skippable frames: 0x184D2A50..0x184D2A5F, little-endian.
bool zstd_skippable(Bytes head) {
    return head.size() >= 4 && (head[0] & 0xf0) == 0x50 && head[1] == 0x2a && head[2] == 0x4d &&
           head[3] == 0x18;
}

} // namespace

Format detect_format(Bytes head) noexcept {
    if (starts_with(head, kGzipMagic)) return Format::Gzip;
    if (starts_with(head, kZstdMagic) || zstd_skippable(head)) return Format::Zstd;
    if (starts_with(head, kXzMagic)) return Format::Xz;
    // The level digit after "BZh" is required too: "BZh9" is bzip2, while "BZh0" and a bare "BZh"
    // give None.
    if (starts_with(head, kBzip2Magic) && head.size() >= 4 && head[3] >= '1' && head[3] <= '9')
        return Format::Bzip2;
    return Format::None;
}

bool may_be_compressed(Bytes head) noexcept {
    if (detect_format(head) != Format::None) return true;
    // The longest magic has six bytes, so a head this long that matched nothing is settled.
    if (head.size() >= kFormatMagicBytes) return false;
    const bool skippable_prefix =
        head.empty() || ((head[0] & 0xf0) == 0x50 && (head.size() < 2 || head[1] == 0x2a) &&
                         (head.size() < 3 || head[2] == 0x4d));
    // The bzip2 test stops at three bytes because prefix_of looks no further than the magic:
    // without the limit "BZhx" would still pass, though its fourth byte has ruled it out.
    return prefix_of(head, kGzipMagic) || prefix_of(head, kZstdMagic) ||
           prefix_of(head, kXzMagic) || (head.size() <= 3 && prefix_of(head, kBzip2Magic)) ||
           skippable_prefix;
}

std::string_view format_name(Format f) noexcept {
    switch (f) {
    case Format::Gzip:
        return "gzip";
    case Format::Zstd:
        return "zstd";
    case Format::Xz:
        return "xz";
    case Format::Bzip2:
        return "bzip2";
    case Format::None:
        break;
    }
    return "none";
}

bool format_supported(Format f) noexcept {
    switch (f) {
    case Format::Gzip:
#if defined(TAVRIK_HAVE_ZLIB)
        return true;
#else
        return false;
#endif
    case Format::Zstd:
#if defined(TAVRIK_HAVE_ZSTD)
        return true;
#else
        return false;
#endif
    case Format::Xz:
#if defined(TAVRIK_HAVE_LZMA)
        return true;
#else
        return false;
#endif
    case Format::Bzip2:
#if defined(TAVRIK_HAVE_BZIP2)
        return true;
#else
        return false;
#endif
    case Format::None:
        break;
    }
    return false;
}

uint32_t supported_formats() noexcept {
    uint32_t bits = 0;
    // With gzip and xz built in, the result is (1 << 1) | (1 << 3) = 10; bit 0 stays clear because
    // None is not in the list.
    for (Format f : {Format::Gzip, Format::Zstd, Format::Xz, Format::Bzip2})
        if (format_supported(f)) bits |= 1u << static_cast<uint32_t>(f);
    return bits;
}

} // namespace tavrik
