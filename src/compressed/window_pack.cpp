/*
 * Compresses a deflate window into a raw deflate stream and restores it, or, without zlib, copies
 * it on packing and refuses to unpack.
 */
#include "compressed/window_pack.h"

#include "common/internal_failure.h"
#include "compressed/compressed_error.h"

#if defined(TAVRIK_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace tavrik {

#if defined(TAVRIK_HAVE_ZLIB)
std::vector<uint8_t> pack_window(Bytes window) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw InternalFailure("deflateInit2 failed");
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(window.size())));
    // zlib's input pointer is not const, but deflate only reads through it.
    z.next_in = const_cast<Bytef*>(window.data());
    z.avail_in = static_cast<uInt>(window.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough: the buffer has deflateBound's size, so Z_FINISH can write the entire
    // stream.
    const int ret = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (ret != Z_STREAM_END) throw InternalFailure("deflate of a window failed");
    return out;
}

Result<std::vector<uint8_t>, IoError> unpack_window(Bytes packed) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw InternalFailure("inflateInit2 failed");
    // The spare byte exposes a window that is too long: 32768 bytes leave it unused, while a
    // longer one fills it and fails the size test below.
    std::vector<uint8_t> out(kDeflateWindowBytes + 1);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&z, Z_FINISH);
    // Input left over after the stream's end also counts as corruption.
    const bool whole = ret == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    if (!whole || out.size() > kDeflateWindowBytes)
        return unexpected(stale_index("index is corrupt (a checkpoint's window does not decode)"));
    return out;
}
#else
std::vector<uint8_t> pack_window(Bytes window) {
    return {window.begin(), window.end()};
}

Result<std::vector<uint8_t>, IoError> unpack_window([[maybe_unused]] Bytes packed) {
    return unexpected(unsupported_format(Format::Gzip));
}
#endif

} // namespace tavrik
