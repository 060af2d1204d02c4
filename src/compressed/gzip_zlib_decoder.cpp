// zlib's raw inflate between members whose headers and trailers this library reads itself, so
// that a member can be entered at a deflate block in its middle (inflatePrime supplies the bits
// of the block's first byte that belong to it, inflateSetDictionary the window before it).
#include "compressed/gzip_point_decoder.h"

#if defined(TAVRIK_HAVE_ZLIB)
#include <zlib.h>

#include <new>

#include "common/internal_failure.h"
#include "compressed/gzip_member_decoder.h"

namespace tavrik {
namespace {

class ZlibInflater final : public RawInflater {
  public:
    ZlibInflater() {
        // Negative window bits select raw deflate without a zlib or gzip wrapper, which leaves
        // headers and trailers to the caller; 15 gives the 32 KiB window that is deflate's
        // largest.
        if (inflateInit2(&z_, -15) != Z_OK) throw InternalFailure("inflateInit2 failed");
    }
    ~ZlibInflater() override { inflateEnd(&z_); }
    // zlib's internal state points back to its z_stream, so a copied stream would not work and
    // would be freed twice.
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    // Keeps the raw mode and the allocated state, so one inflater serves member after member.
    void reset() override { inflateReset(&z_); }

    void enter_block(Bytes window, unsigned bits, unsigned count) override {
        // The primed bits come before those of the next input byte. For a first byte 0xB6 entered
        // at bit 3, bits is 0x16 and count is 5.
        if (count != 0) inflatePrime(&z_, static_cast<int>(count), static_cast<int>(bits));
        if (!window.empty() &&
            inflateSetDictionary(&z_, window.data(), static_cast<uInt>(window.size())) != Z_OK)
            throw InternalFailure("inflateSetDictionary failed");
    }

    // With false, the member decoder treats an empty input as a truncated member without calling
    // inflate again.
    bool holds_input() const override { return false; }

    InflateStep inflate(Bytes input, std::span<uint8_t> out) override {
        z_.next_in = const_cast<Bytef*>(input.data());
        // zlib counts in 32 bits, so a longer span is offered only in part. The step's counts tell
        // the caller how far it got.
        z_.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), UINT32_MAX));
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT32_MAX));
        const uInt in_before = z_.avail_in;
        const uInt out_before = z_.avail_out;
        const int ret = ::inflate(&z_, Z_NO_FLUSH);
        InflateStep step;
        step.used = in_before - z_.avail_in;
        step.produced = out_before - z_.avail_out;
        if (ret == Z_STREAM_END) {
            step.member_end = true;
        } else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
            // zlib may leave msg null, and a null problem would pass for success.
            step.problem = z_.msg != nullptr ? z_.msg : "invalid deflate data";
        } else if (ret == Z_MEM_ERROR) {
            throw std::bad_alloc();
        } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
            // Z_BUF_ERROR is let through because it only means that no progress was possible; the
            // caller judges that from the zero counts.
            throw InternalFailure("inflate failed");
        }
        return step;
    }

  private:
    // Zeroed so that the allocator hooks are null, which makes zlib use its own, and so that no
    // stray input is seen by inflateInit2.
    z_stream z_{};
};

} // namespace

Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_zlib_decoder(const ByteSource& source,
                                                                      const StartPoint& point) {
    return open_gzip_member_decoder(source, point, std::make_unique<ZlibInflater>());
}

} // namespace tavrik
#else
#include "compressed/compressed_error.h"

namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError> open_gzip_zlib_decoder(const ByteSource&,
                                                                      const StartPoint&) {
    return unexpected(unsupported_format(Format::Gzip));
}

} // namespace tavrik
#endif
