// liblzma's block decoder, one block at a time from a block header on: after each block comes
// the next block's header, or the stream's index, footer, padding and the next stream.
#include "compressed/xz_point_decoder.h"

#include "compressed/compressed_error.h"

#if defined(TAVRIK_HAVE_LZMA)
#include <lzma.h>

#include <array>
#include <cstdlib>
#include <string>

#include "common/internal_failure.h"
#include "compressed/input_buffer.h"
#include "compressed/xz_structure.h"

namespace tavrik {
namespace {

// Text for the error that read() and open_block() wrap with an offset.
std::string lzma_problem(lzma_ret r) {
    switch (r) {
    case LZMA_DATA_ERROR:
        return "invalid compressed data";
    case LZMA_FORMAT_ERROR:
        return "invalid block header";
    case LZMA_OPTIONS_ERROR:
        return "unsupported block options";
    case LZMA_MEMLIMIT_ERROR:
    case LZMA_MEM_ERROR:
        return "out of memory";
    case LZMA_UNSUPPORTED_CHECK:
        return "unsupported check type";
    default:
        return "liblzma error " + std::to_string(static_cast<int>(r));
    }
}

// Alternates between two states. Outside a block, open_block() parses headers and indexes directly
// from source_ and then moves in_; inside one, read() passes in_'s bytes to liblzma. The offset of
// in_ is the position both states share, so it must be exact whenever in_block_ changes.
class XzDecoder final : public PointDecoder {
  public:
    XzDecoder(const ByteSource& source, uint64_t offset, uint8_t check)
        : source_(source), in_(source, offset), check_(check) {}
    // The filter options were allocated by liblzma with its default allocator, so lzma_end() does
    // not release them and free() does.
    ~XzDecoder() override {
        lzma_end(&z_);
        free_filters();
    }
    // A copy would share the filter options and free them twice, and its block_ would still point
    // at the first object's filters_.
    XzDecoder(const XzDecoder&) = delete;
    XzDecoder& operator=(const XzDecoder&) = delete;

    // Returns 0 only for an empty `out` or at the end of the data. A step that yields no bytes,
    // such as an empty block or a move to the next stream, goes round the loop again, so a caller
    // can take 0 as the end.
    Result<size_t, IoError> read(std::span<uint8_t> out) override {
        if (out.empty()) return size_t{0};
        for (;;) {
            if (done_) return size_t{0};
            if (!in_block_) {
                auto opened = open_block();
                if (!opened) return unexpected(std::move(opened.error()));
                continue;
            }
            auto avail = in_.peek();
            if (!avail) return unexpected(std::move(avail.error()));
            const Bytes input = avail.value();
            // A finished block clears in_block_ before the next peek, so running out of input here
            // means the block was cut short.
            if (input.empty())
                return unexpected(truncated_data(Format::Xz, in_.offset(),
                                                 "inside the block at compressed offset " +
                                                     std::to_string(block_start_)));
            z_.next_in = input.data();
            z_.avail_in = input.size();
            z_.next_out = out.data();
            z_.avail_out = out.size();
            const lzma_ret r = lzma_code(&z_, LZMA_RUN);
            // Only what liblzma took is consumed. It stops right after the block's padding and
            // check, which leaves in_ at the next block header or at the index, where open_block()
            // expects it.
            in_.consume(input.size() - z_.avail_in);
            const size_t produced = out.size() - z_.avail_out;
            // The last call of a block may also have produced output; that is returned below, and
            // the next block is opened by the following read.
            if (r == LZMA_STREAM_END) {
                in_block_ = false;
            } else if (r != LZMA_OK) {
                // Lack of memory says nothing about the data, so it is not reported as corruption.
                if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
                return unexpected(corrupt_data(Format::Xz, in_.offset(), lzma_problem(r)));
            }
            if (produced > 0) return produced;
        }
    }

  private:
    // Clearing the pointers makes repeated calls harmless: this runs before each header decode and
    // again in the destructor.
    void free_filters() {
        for (lzma_filter& f : filters_) {
            std::free(f.options);
            f.options = nullptr;
        }
    }

    // The result points into `buf` and lasts until the next call with the same buffer. Comparing
    // `offset` first keeps the subtraction from wrapping.
    Result<Bytes, IoError> bytes_at(uint64_t offset, size_t n, std::vector<uint8_t>& buf) {
        if (offset > source_.len() || source_.len() - offset < n)
            return unexpected(
                truncated_data(Format::Xz, source_.len(), "inside a block header or stream index"));
        buf.resize(n);
        auto got = read_fully(source_, offset, buf);
        if (!got) return unexpected(std::move(got.error()));
        return Bytes(buf);
    }

    // At a block header, or at an index: then on to the next stream's first block, or the end.
    Result<bool, IoError> open_block() {
        std::vector<uint8_t> buf;
        const uint64_t at = in_.offset();
        auto first = bytes_at(at, 1, buf);
        if (!first) return unexpected(std::move(first.error()));
        // A block header starts with its encoded size, which is not 0; a zero byte there marks the
        // index instead.
        if (first.value()[0] == 0) return next_stream(at);
        // The size byte counts in units of four, less one: 2 means (2 + 1) * 4 = 12 bytes. It must
        // be read before the next bytes_at() reuses `buf`.
        const size_t header_size = lzma_block_header_size_decode(first.value()[0]);
        auto header = bytes_at(at, header_size, buf);
        if (!header) return unexpected(std::move(header.error()));
        // Decoding the header overwrites the option pointers, so the previous block's options
        // would leak without this.
        free_filters();
        lzma_block& block = block_; // the decoder keeps a pointer to it
        block = lzma_block{};
        // liblzma needs these fields before it decodes the header. The check type comes from the
        // stream header because block headers do not carry it, and header_size must agree with the
        // size byte.
        block.version = 1;
        block.check = static_cast<lzma_check>(check_);
        block.filters = filters_.data();
        block.header_size = static_cast<uint32_t>(header_size);
        lzma_ret r = lzma_block_header_decode(&block, nullptr, header.value().data());
        if (r != LZMA_OK) return unexpected(corrupt_data(Format::Xz, at, lzma_problem(r)));
        // Setting up z_ again for each block without lzma_end() is allowed and lets liblzma reuse
        // its memory.
        r = lzma_block_decoder(&z_, &block);
        if (r != LZMA_OK) return unexpected(corrupt_data(Format::Xz, at, lzma_problem(r)));
        // The block decoder expects the data that follows the header, not the header itself.
        in_.seek(at + header_size);
        block_start_ = at;
        in_block_ = true;
        return true;
    }

    // Steps over the index, the footer and any padding, then either sets done_ or leaves in_ at
    // the next stream's first block. in_block_ stays false, so read() calls open_block() again,
    // which also copes with a next stream that has no blocks.
    Result<bool, IoError> next_stream(uint64_t index_start) {
        std::vector<uint8_t> buf;
        // The index's length is unknown from this side, so a growing prefix is tried: 4096 bytes,
        // then 16384, then 65536, up to the end of the data.
        uint64_t have = std::min<uint64_t>(4096, source_.len() - index_start);
        for (;;) {
            auto data = bytes_at(index_start, have, buf);
            if (!data) return unexpected(std::move(data.error()));
            auto size = xz_index_size(data.value());
            if (!size) return unexpected(corrupt_data(Format::Xz, index_start, size.error()));
            if (size.value()) {
                uint64_t at = index_start + *size.value() + 12; // the footer
                if (at > source_.len())
                    return unexpected(
                        truncated_data(Format::Xz, source_.len(), "inside a stream footer"));
                std::array<uint8_t, 4> word{};
                // Padding comes in four-byte zero groups; the first group with a nonzero byte must
                // begin a stream header. One to three leftover bytes make bytes_at() report
                // truncation.
                while (at < source_.len()) {
                    auto w = bytes_at(at, 4, buf);
                    if (!w) return unexpected(std::move(w.error()));
                    if (w.value()[0] | w.value()[1] | w.value()[2] | w.value()[3]) break;
                    at += 4;
                }
                (void)word;
                if (at >= source_.len()) {
                    done_ = true;
                    return true;
                }
                auto head = bytes_at(at, kXzStreamHeaderBytes, buf);
                if (!head) return unexpected(std::move(head.error()));
                auto check = parse_xz_stream_header(head.value().data());
                if (!check) return unexpected(corrupt_data(Format::Xz, at, check.error()));
                // Concatenated streams may use different checks, so the value from the start point
                // holds only for the first stream.
                check_ = check.value();
                in_.seek(at + kXzStreamHeaderBytes);
                return true;
            }
            if (have == source_.len() - index_start)
                return unexpected(
                    truncated_data(Format::Xz, source_.len(), "inside a stream index"));
            have = std::min<uint64_t>(have * 4, source_.len() - index_start);
        }
    }

    const ByteSource& source_;
    InputBuffer in_;
    uint8_t check_;
    lzma_stream z_ = LZMA_STREAM_INIT;
    // One entry more than the filter limit, for the terminator liblzma writes after the last
    // filter.
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters_{};
    lzma_block block_{};
    bool in_block_ = false;
    bool done_ = false;
    // Kept only to name the block in the truncation message.
    uint64_t block_start_ = 0;
};

} // namespace

Result<std::unique_ptr<PointDecoder>, IoError> open_xz_decoder(const ByteSource& source,
                                                               const StartPoint& point) {
    // The point's detail is the block's check type, as stored by build_xz_index().
    return std::unique_ptr<PointDecoder>(
        new XzDecoder(source, point.compressed_offset(), point.detail));
}

} // namespace tavrik
#else
namespace tavrik {

Result<std::unique_ptr<PointDecoder>, IoError> open_xz_decoder(const ByteSource&,
                                                               const StartPoint&) {
    return unexpected(unsupported_format(Format::Xz));
}

} // namespace tavrik
#endif
