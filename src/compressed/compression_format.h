// The compression formats the library recognises, told apart by their magic bytes, and which of
// them this build can read (each needs its codec library at build time).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/byte_range.h"

namespace tavrik {

// The values are the TAVRIK_FORMAT_* numbers of the public header.
enum class Format : uint32_t { None = 0, Gzip = 1, Zstd = 2, Xz = 3, Bzip2 = 4 };

// Bytes detect_format needs to decide (fewer may still decide, or give None).
inline constexpr size_t kFormatMagicBytes = 6;

// The format whose magic `head` starts with, or None (also for too few bytes to tell).
Format detect_format(Bytes head) noexcept;

// Whether `head` could still turn out to start a compressed format once more bytes arrive.
bool may_be_compressed(Bytes head) noexcept;

// "gzip", "zstd", "xz", "bzip2", "none".
std::string_view format_name(Format f) noexcept;

bool format_supported(Format f) noexcept;

// Bit (1 << format) for every format this build reads.
uint32_t supported_formats() noexcept;

} // namespace tavrik
