/*
 * Builds failures as IoErrors: the text is assembled here, and the ErrorKind lets callers tell the
 * cases apart without parsing it. Corruption and truncation share one helper that also stores the
 * offset in the error, so the number in the text and the stored one agree. The message for an
 * unsupported format asks format_supported what this build can read, so it follows the build
 * settings.
 */
#include "compressed/compressed_error.h"

namespace tavrik {
namespace {

std::string_view library_of(Format f) {
    switch (f) {
    case Format::Gzip:
        return "zlib";
    case Format::Zstd:
        return "libzstd";
    case Format::Xz:
        return "liblzma";
    case Format::Bzip2:
        return "libbz2";
    case Format::None:
        break;
    }
    return "nothing";
}

std::string readable_formats() {
    std::string list;
    // Fixed order, so the text is stable: a build with only zlib and liblzma gives "gzip, xz".
    for (Format f : {Format::Gzip, Format::Zstd, Format::Xz, Format::Bzip2}) {
        if (!format_supported(f)) continue;
        if (!list.empty()) list += ", ";
        list += format_name(f);
    }
    // Keeps the sentence of unsupported_format whole when no codec is built in.
    return list.empty() ? "no compressed format" : list;
}

IoError with_offset(std::string message, ErrorKind kind, uint64_t offset) {
    IoError e = IoError::invalid_data(std::move(message), kind);
    return std::move(e).at_offset(offset);
}

} // namespace

IoError corrupt_data(Format f, uint64_t offset, std::string_view what) {
    return with_offset(std::string("corrupt ") + std::string(format_name(f)) +
                           " data at compressed offset " + std::to_string(offset) + ": " +
                           std::string(what),
                       ErrorKind::CorruptData, offset);
}

IoError truncated_data(Format f, uint64_t offset, std::string_view where) {
    return with_offset(std::string("truncated ") + std::string(format_name(f)) +
                           " data: the stream ends at compressed offset " + std::to_string(offset) +
                           " " + std::string(where),
                       ErrorKind::TruncatedData, offset);
}

IoError unsupported_format(Format f) {
    return IoError::invalid_data(std::string(format_name(f)) + " input needs a build with " +
                                     std::string(library_of(f)) +
                                     "; this one reads: " + readable_formats(),
                                 ErrorKind::UnsupportedFormat);
}

IoError stale_index(std::string what) {
    return IoError::invalid_data(std::move(what), ErrorKind::StaleIndex);
}

// The offset counts decompressed bytes, so it stays in the text and is not attached with
// at_offset, which here carries compressed offsets.
IoError stopped_by_caller(uint64_t decompressed_offset) {
    return IoError::invalid_data("stopped by the caller at decompressed offset " +
                                     std::to_string(decompressed_offset),
                                 ErrorKind::Stopped);
}

} // namespace tavrik
