/*
 * Decompresses data that the caller pushes in pieces, with one class around each compression
 * library and one that copies plain bytes. A call to feed takes what it can from the input, writes
 * what fits and reports both counts, so the caller must offer the unused rest again; finish then
 * tells whether the data stopped at a proper end. AutoStreamDecoder holds back the first bytes
 * until the format can be told, gets the matching decoder from make_stream_decoder and replays
 * those bytes into it. The library decoders count consumed bytes in offset_ across calls, so that
 * errors can name a position in the whole input.
 */
#include "compressed/stream_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/internal_failure.h"
#include "compressed/compressed_error.h"

#if defined(TAVRIK_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(TAVRIK_HAVE_ZSTD)
#include <zstd.h>
#endif
#if defined(TAVRIK_HAVE_LZMA)
#include <lzma.h>
#endif
#if defined(TAVRIK_HAVE_BZIP2)
#include <bzlib.h>
#endif

namespace tavrik {
namespace {

class PassThrough final : public StreamDecoder {
  public:
    Result<FeedResult, IoError> feed(Bytes in, std::span<uint8_t> out) override {
        const size_t n = std::min(in.size(), out.size());
        // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
        if (n > 0) std::memcpy(out.data(), in.data(), n);
        return FeedResult{n, n};
    }
    // Plain data has no end mark, so it may stop anywhere.
    Result<bool, IoError> finish() override { return true; }
};

#if defined(TAVRIK_HAVE_ZLIB)
// zlib's gzip wrapper checks each member's header, CRC-32 and size; between members the
// decoder looks for the next one, or zero padding to the end as gzip accepts it.
class GzipStream final : public StreamDecoder {
  public:
    GzipStream() {
        // 15 asks for the largest window, 32 KiB, and adding 16 makes zlib expect a gzip wrapper
        // and not a zlib one.
        if (inflateInit2(&z_, 16 + 15) != Z_OK) throw InternalFailure("inflateInit2 failed");
    }
    ~GzipStream() override { inflateEnd(&z_); }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    Result<FeedResult, IoError> feed(Bytes in, std::span<uint8_t> out) override {
        FeedResult r;
        // Inside a member the loop also runs without input, because inflate may still hold output
        // for bytes it took earlier. Between members there is nothing to drain, so only input
        // keeps it going.
        while (r.used < in.size() || (!between_ && r.written < out.size())) {
            if (between_) {
                const uint8_t b = in[r.used];
                // 0x1f is the first byte of a gzip member. Once padding has begun, even that byte
                // is refused: if a member ends at offset 100, zeros at 100 and 101 followed by
                // 0x1f at 102 give an error that names 100. padding_ and padding_start_ outlive
                // the call, so the zeros may be spread over several feeds.
                if (padding_ || b != 0x1f) {
                    // Named where the data that is no member starts, padding included.
                    if (!padding_) padding_start_ = offset_ + r.used;
                    if (b != 0)
                        return unexpected(corrupt_data(Format::Gzip, padding_start_,
                                                       "data after the last member is not a "
                                                       "gzip member"));
                    padding_ = true;
                    ++r.used;
                    continue;
                }
                // After the end of a member inflate accepts nothing more until it is reset; the
                // reset keeps the allocated memory and the window setting.
                inflateReset(&z_);
                between_ = false;
                member_start_ = offset_ + r.used;
            }
            z_.next_in = const_cast<Bytef*>(in.data() + r.used);
            // zlib counts in 32 bits, so a larger buffer is offered in parts and the loop comes
            // back for the rest.
            z_.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - r.used, UINT32_MAX));
            z_.next_out = out.data() + r.written;
            z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - r.written, UINT32_MAX));
            const uInt in_before = z_.avail_in;
            const uInt out_before = z_.avail_out;
            const int ret = inflate(&z_, Z_NO_FLUSH);
            const size_t used = in_before - z_.avail_in;
            const size_t written = out_before - z_.avail_out;
            r.used += used;
            r.written += written;
            if (ret == Z_STREAM_END) {
                between_ = true;
                // Back to the loop condition, which now asks for input: the next byte decides
                // between another member and padding.
                continue;
            }
            // No dictionary is ever set here, so a request for one counts as corrupt data.
            if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT)
                return unexpected(corrupt_data(Format::Gzip, offset_ + r.used,
                                               z_.msg != nullptr ? z_.msg : "invalid data"));
            if (ret == Z_MEM_ERROR) throw std::bad_alloc();
            if (used == 0 && written == 0) break; // needs more input or more room
        }
        // Added only after the loop, which is why the positions inside it are offset_ + r.used.
        offset_ += r.used;
        return r;
    }

    Result<bool, IoError> finish() override {
        // between_ starts out false, so input with no bytes at all is also reported as truncated,
        // inside the member at offset 0.
        if (!between_)
            return unexpected(truncated_data(Format::Gzip, offset_,
                                             "inside the member at compressed offset " +
                                                 std::to_string(member_start_)));
        return true;
    }

  private:
    z_stream z_{};
    bool between_ = false; // the next byte starts a member (or padding)
    bool padding_ = false;
    uint64_t padding_start_ = 0;
    uint64_t offset_ = 0;
    uint64_t member_start_ = 0;
};
#endif

#if defined(TAVRIK_HAVE_ZSTD)
// libzstd reads through concatenated and skippable frames and checks each frame itself.
class ZstdStream final : public StreamDecoder {
  public:
    ZstdStream() : d_(ZSTD_createDStream()) {
        if (d_ == nullptr) throw std::bad_alloc();
        ZSTD_initDStream(d_);
    }
    ~ZstdStream() override { ZSTD_freeDStream(d_); }
    ZstdStream(const ZstdStream&) = delete;
    ZstdStream& operator=(const ZstdStream&) = delete;

    Result<FeedResult, IoError> feed(Bytes in, std::span<uint8_t> out) override {
        ZSTD_inBuffer ib{in.data(), in.size(), 0};
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        // pending_ lets the loop run with no input left, so that a caller can drain held output by
        // feeding an empty buffer.
        while (ob.pos < ob.size && (ib.pos < ib.size || pending_)) {
            const size_t before_in = ib.pos, before_out = ob.pos;
            const size_t ret = ZSTD_decompressStream(d_, &ob, &ib);
            if (ZSTD_isError(ret))
                return unexpected(
                    corrupt_data(Format::Zstd, offset_ + ib.pos, ZSTD_getErrorName(ret)));
            in_frame_ = ret != 0;
            // A full output buffer may leave decoded bytes inside the decoder.
            pending_ = ob.pos == ob.size;
            // Without this a call that neither reads nor writes would repeat forever while
            // pending_ or unread input keeps the condition true.
            if (ib.pos == before_in && ob.pos == before_out) break;
        }
        offset_ += ib.pos;
        return FeedResult{ib.pos, ob.pos};
    }

    Result<bool, IoError> finish() override {
        if (in_frame_ || pending_)
            return unexpected(truncated_data(Format::Zstd, offset_, "inside a frame"));
        return true;
    }

  private:
    ZSTD_DStream* d_;
    uint64_t offset_ = 0;
    bool in_frame_ = false;
    bool pending_ = false;
};
#endif

#if defined(TAVRIK_HAVE_LZMA)
// liblzma's stream decoder reads concatenated streams and their padding and checks every
// block's check and every index.
class XzStream final : public StreamDecoder {
  public:
    XzStream() {
        // UINT64_MAX lifts the memory limit. With LZMA_CONCATENATED the decoder cannot know that
        // the last stream was the last, so it reports the end only after LZMA_FINISH, which finish
        // sends.
        if (lzma_stream_decoder(&z_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
            throw std::bad_alloc();
    }
    ~XzStream() override { lzma_end(&z_); }
    XzStream(const XzStream&) = delete;
    XzStream& operator=(const XzStream&) = delete;

    Result<FeedResult, IoError> feed(Bytes in, std::span<uint8_t> out) override {
        z_.next_in = in.data();
        z_.avail_in = in.size();
        z_.next_out = out.data();
        z_.avail_out = out.size();
        const lzma_ret r = lzma_code(&z_, LZMA_RUN);
        const FeedResult fed{in.size() - z_.avail_in, out.size() - z_.avail_out};
        offset_ += fed.used;
        // LZMA_BUF_ERROR only says that no progress was possible; decoding can go on with more
        // input or more room.
        if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR)
            return unexpected(corrupt_data(Format::Xz, offset_, "invalid xz data"));
        return fed;
    }

    Result<bool, IoError> finish() override {
        uint8_t extra = 0;
        z_.next_in = nullptr;
        z_.avail_in = 0;
        z_.next_out = &extra;
        // The spare byte shows whether output is still waiting: if the decoder fills it, avail_out
        // drops to 0 and the data does not count as finished, since the caller has not received
        // that byte.
        z_.avail_out = 1;
        const lzma_ret r = lzma_code(&z_, LZMA_FINISH);
        if (r == LZMA_STREAM_END && z_.avail_out == 1) return true;
        if (r == LZMA_DATA_ERROR)
            return unexpected(corrupt_data(Format::Xz, offset_, "invalid xz data"));
        return unexpected(truncated_data(Format::Xz, offset_, "inside a stream"));
    }

  private:
    lzma_stream z_ = LZMA_STREAM_INIT;
    uint64_t offset_ = 0;
};
#endif

#if defined(TAVRIK_HAVE_BZIP2)
// libbz2 checks each block's CRC and the stream's combined one; after a stream ends, the next
// one begins with its own header.
class Bzip2Stream final : public StreamDecoder {
  public:
    Bzip2Stream() { init(); }
    ~Bzip2Stream() override { BZ2_bzDecompressEnd(&z_); }
    Bzip2Stream(const Bzip2Stream&) = delete;
    Bzip2Stream& operator=(const Bzip2Stream&) = delete;

    Result<FeedResult, IoError> feed(Bytes in, std::span<uint8_t> out) override {
        FeedResult r;
        // in_stream_ keeps the loop going without input, because libbz2 can hold a whole decoded
        // block after taking its last compressed byte.
        while (r.written < out.size() && (r.used < in.size() || in_stream_)) {
            if (!in_stream_) {
                // libbz2 has no reset, so each stream gets a fresh state. The first feed with
                // input and room also replaces the one made by the constructor.
                BZ2_bzDecompressEnd(&z_);
                init();
            }
            z_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data() + r.used));
            z_.avail_in = static_cast<unsigned>(std::min<size_t>(in.size() - r.used, UINT32_MAX));
            z_.next_out = reinterpret_cast<char*>(out.data() + r.written);
            z_.avail_out =
                static_cast<unsigned>(std::min<size_t>(out.size() - r.written, UINT32_MAX));
            const unsigned in_before = z_.avail_in, out_before = z_.avail_out;
            const int ret = BZ2_bzDecompress(&z_);
            r.used += in_before - z_.avail_in;
            r.written += out_before - z_.avail_out;
            if (ret == BZ_STREAM_END) {
                in_stream_ = false;
                continue;
            }
            in_stream_ = true;
            // Each stream must begin with its own header, so zero padding after a stream, which
            // the gzip decoder accepts, is refused here as not a bzip2 stream.
            if (ret != BZ_OK)
                return unexpected(corrupt_data(Format::Bzip2, offset_ + r.used,
                                               ret == BZ_DATA_ERROR_MAGIC ? "not a bzip2 stream"
                                                                          : "invalid bzip2 data"));
            if (in_before == z_.avail_in && out_before == z_.avail_out) break;
        }
        offset_ += r.used;
        return r;
    }

    Result<bool, IoError> finish() override {
        if (in_stream_)
            return unexpected(truncated_data(Format::Bzip2, offset_, "inside a stream"));
        return true;
    }

  private:
    void init() {
        // Cleared first, so that if the init below fails during a feed, the destructor finds a
        // null state and frees nothing twice.
        z_ = bz_stream{};
        if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) throw std::bad_alloc();
    }

    bz_stream z_{};
    bool in_stream_ = false;
    uint64_t offset_ = 0;
};
#endif

} // namespace

Result<std::unique_ptr<StreamDecoder>, IoError> make_stream_decoder(Format format) {
    // Plain data is handled before format_supported is asked, so it needs no library.
    if (format == Format::None) return std::unique_ptr<StreamDecoder>(new PassThrough);
    if (!format_supported(format)) return unexpected(unsupported_format(format));
    switch (format) {
#if defined(TAVRIK_HAVE_ZLIB)
    case Format::Gzip:
        return std::unique_ptr<StreamDecoder>(new GzipStream);
#endif
#if defined(TAVRIK_HAVE_ZSTD)
    case Format::Zstd:
        return std::unique_ptr<StreamDecoder>(new ZstdStream);
#endif
#if defined(TAVRIK_HAVE_LZMA)
    case Format::Xz:
        return std::unique_ptr<StreamDecoder>(new XzStream);
#endif
#if defined(TAVRIK_HAVE_BZIP2)
    case Format::Bzip2:
        return std::unique_ptr<StreamDecoder>(new Bzip2Stream);
#endif
    default:
        break;
    }
    return unexpected(unsupported_format(format));
}

Result<bool, IoError> AutoStreamDecoder::decide(bool at_end) {
    if (inner_ != nullptr) return true;
    // Returns false to ask for more bytes, but only while more may come, the head is short and it
    // could still begin a compressed format. Any other head is settled at once, so plain data need
    // not wait for a full one.
    if (!at_end && head_.size() < kFormatMagicBytes && may_be_compressed(head_)) return false;
    format_ = detect_format(head_);
    auto made = make_stream_decoder(format_);
    if (!made) return unexpected(std::move(made.error()));
    inner_ = std::move(made).value();
    return true;
}

Result<FeedResult, IoError> AutoStreamDecoder::feed(Bytes in, std::span<uint8_t> out) {
    FeedResult r;
    if (inner_ == nullptr) {
        const size_t take = std::min(in.size(), kFormatMagicBytes - head_.size());
        head_.insert(head_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
        // Bytes moved into head_ count as used although they are not decoded yet; the caller must
        // not send them again.
        r.used = take;
        // An empty input is taken as the end of the data, and the format is then decided from
        // however few bytes there are.
        auto decided = decide(in.empty());
        if (!decided) return unexpected(std::move(decided.error()));
        if (!decided.value()) return r;
    }
    // The head must go in completely before any newer input, or the bytes would arrive out of
    // order. When out is too small this takes several calls, and head_given_ remembers how far it
    // got.
    while (head_given_ < head_.size()) {
        auto fed = inner_->feed(Bytes(head_).subspan(head_given_), out.subspan(r.written));
        if (!fed) return unexpected(std::move(fed.error()));
        head_given_ += fed.value().used;
        r.written += fed.value().written;
        if (fed.value().used == 0 && fed.value().written == 0) return r;
    }
    // Called even when no input is left, so that the inner decoder can hand out what it still
    // holds.
    auto fed = inner_->feed(in.subspan(r.used), out.subspan(r.written));
    if (!fed) return unexpected(std::move(fed.error()));
    r.used += fed.value().used;
    r.written += fed.value().written;
    return r;
}

Result<bool, IoError> AutoStreamDecoder::finish() {
    auto decided = decide(true);
    if (!decided) return unexpected(std::move(decided.error()));
    // Deciding the format here does not write anything. If a one-byte input is still waiting for
    // its format, feed has reported 1 used and 0 written; a further feed with empty input and some
    // room has to pass that byte on first, or finish fails here.
    if (head_given_ < head_.size())
        return unexpected(truncated_data(format_, head_.size(), "with output still pending"));
    return inner_->finish();
}

} // namespace tavrik
