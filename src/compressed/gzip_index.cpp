/*
 * Builds the list of points from which a gzip file can be decoded without starting at its
 * beginning. build_gzip_index first tries walk_bgzf, which needs only headers and block sizes; if
 * that finds an ordinary member, it starts over and decodes member by member, in parallel or
 * through zlib. Both decoders check the trailer and return the member's checkpoints, its
 * decompressed size and its compressed end, from which the loop takes the next member's offsets.
 * Points are added in rising order of decompressed offset, and the newest one decides when the
 * next is due, across member borders too. Without zlib, both entry points only report an
 * unsupported format.
 */
#include "compressed/gzip_index.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/internal_failure.h"
#include "compressed/compressed_error.h"
#include "compressed/crc32.h"
#include "compressed/deflate/huge_pages.h"
#include "compressed/deflate/parallel_inflate.h"
#include "compressed/gzip_header.h"
#include "compressed/gzip_members.h"
#include "compressed/input_buffer.h"
#include "compressed/window_pack.h"

#if defined(TAVRIK_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace tavrik {
#if defined(TAVRIK_HAVE_ZLIB)
namespace {

// New output that fits behind the 32 KiB window before the sequential pass has to slide its
// buffer.
constexpr size_t kOutputChunk = 1u << 20;
constexpr uint64_t kMaxReadForParallel = uint64_t{4} << 30;
// Compared with compressed sizes, header and trailer included.
constexpr uint64_t kMinParallelMemberBytes = uint64_t{256} << 10;

// BGZF: every block says its compressed size (BSIZE) and ends with its decompressed size
// (ISIZE), so the blocks are walked without decompressing anything. Returns false in
// *is_bgzf when a block without the BGZF field turns up: the data is then ordinary gzip.
Result<bool, IoError> walk_bgzf(const ByteSource& source, CompressedIndex& index) {
    // offset counts compressed bytes and out decompressed ones; both stand at the start of the
    // block being looked at.
    uint64_t offset = 0;
    uint64_t out = 0;
    while (true) {
        auto next = next_gzip_member(source, offset);
        if (!next) return unexpected(std::move(next.error()));
        if (!next.value()) break;
        const GzipHeader h = *next.value();
        // Points already added for earlier blocks stay in index, so the caller must clear them on
        // false.
        if (!h.bgzf_block_size) return false;
        const uint64_t size = *h.bgzf_block_size;
        if (source.len() - offset < size)
            return unexpected(truncated_data(Format::Gzip, source.len(),
                                             "inside the BGZF block at compressed offset " +
                                                 std::to_string(offset)));
        uint8_t isize[4];
        // ISIZE is the last four bytes of the block. The header parser has checked that size
        // covers header and trailer, so this offset lies inside the block.
        auto got = read_fully(source, offset + size - 4, std::span<uint8_t>(isize, 4));
        if (!got) return unexpected(std::move(got.error()));
        const uint32_t block_out = static_cast<uint32_t>(isize[0]) | (uint32_t{isize[1]} << 8) |
                                   (uint32_t{isize[2]} << 16) | (uint32_t{isize[3]} << 24);
        if (block_out > 65536)
            return unexpected(
                corrupt_data(Format::Gzip, offset + size - 4, "a BGZF block larger than 64 KiB"));
        // An empty block holds no byte to start from, and its point would share its decompressed
        // offset with the next block's.
        if (block_out > 0) {
            StartPoint p;
            p.kind = StartPoint::Kind::Member;
            p.compressed_bit_offset = offset * 8;
            p.decompressed_offset = out;
            index.points.push_back(std::move(p));
        }
        out += block_out;
        offset += size;
    }
    index.decompressed_size = out;
    index.structure = Structure::Blocks;
    return true;
}

// The member decoded on `threads` threads by the library's own inflate, from `file` (the whole
// input, held at once). Checks the trailer like the sequential pass.
Result<MemberCheckpoints, IoError>
checkpoint_member_parallel(const ByteSource& source, Bytes file, uint64_t member_start,
                           uint64_t deflate_start, uint64_t out_offset, uint64_t last_point,
                           uint64_t spacing, unsigned threads, deflate::InflateSink* sink) {
    deflate::ParallelInflateOptions options;
    options.threads = threads;
    options.spacing = spacing;
    // Turns the distance from the last point into one from this member's start: with last_point 4,
    // spacing 8 and out_offset 10, the first checkpoint is due 2 bytes in. The unsigned sum must
    // not fall below out_offset; build_gzip_index ensures this by adding a member point whenever
    // the spacing is already reached. The minimum of 1 keeps a checkpoint off the member's own
    // start.
    options.first_checkpoint = std::max<uint64_t>(1, last_point + spacing - out_offset);
    // Each chunk is checksummed by the thread that finishes it.
    options.crc32_update = [](uint32_t crc, const uint8_t* data, size_t size) {
        return crc32_update(crc, Bytes(data, size));
    };
    // The whole file is passed with a start in bits, so the checkpoints and error offsets that
    // come back are file offsets and need no shifting.
    auto decoded = deflate::build_deflate_checkpoints_parallel(file, deflate_start * 8, out_offset,
                                                               options, sink);
    if (!decoded) {
        const deflate::InflateError& e = decoded.error();
        if (e.kind == deflate::InflateError::Kind::Stopped)
            return unexpected(stopped_by_caller(out_offset));
        if (e.kind == deflate::InflateError::Kind::Truncated)
            return unexpected(truncated_data(Format::Gzip, source.len(),
                                             "inside the member at compressed offset " +
                                                 std::to_string(member_start)));
        return unexpected(corrupt_data(Format::Gzip, e.bit_offset / 8, e.message));
    }
    // The trailer starts at the next whole byte: end_bit 801 gives 101, while 800 gives 100.
    const uint64_t trailer = (decoded->end_bit + 7) / 8;
    auto ok = check_gzip_trailer(source, trailer, member_start, decoded->crc32,
                                 decoded->decompressed_size, true);
    if (!ok) return unexpected(std::move(ok.error()));
    MemberCheckpoints result;
    result.checkpoints = std::move(decoded->checkpoints);
    result.end = trailer + kGzipTrailerBytes;
    result.decompressed_size = decoded->decompressed_size;
    return result;
}

} // namespace

// The sequential pass over one member, through the walk's own input buffer and output
// buffer, so that files of many small members cost no more than one of a single member.
static Result<MemberCheckpoints, IoError>
checkpoint_member_with(InputBuffer& in, std::vector<uint8_t>& buf, uint64_t member_start,
                       uint64_t deflate_start, uint64_t out_offset, uint64_t last_point,
                       uint64_t spacing, deflate::InflateSink* sink) {
    const ByteSource& source = in.source();
    in.seek(deflate_start);
    // Negative window bits select raw deflate with a 32 KiB window. zlib therefore sees neither
    // header nor trailer, and the CRC and size are kept here. The guard below frees its state on
    // every return and throw.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw InternalFailure("inflateInit2 failed");
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end_guard{&z};

    MemberCheckpoints result;
    // The output is kept only for the window before each block: a buffer that, when full,
    // keeps its last 32 KiB at its front.
    if (buf.size() != kDeflateWindowBytes + kOutputChunk)
        buf.resize(kDeflateWindowBytes + kOutputChunk);
    // have is the filled part of buf, and member_out is all output of this member. They are equal
    // until the first slide; after it, have is at least 32 KiB, so the window before the current
    // position is always in buf.
    size_t have = 0;
    uint64_t member_out = 0;
    uint32_t crc = 0;
    for (;;) {
        auto avail = in.peek();
        if (!avail) return unexpected(std::move(avail.error()));
        const Bytes input = avail.value();
        // The final block would have left the loop, so running out of input here means that the
        // member is cut short.
        if (input.empty())
            return unexpected(truncated_data(Format::Gzip, in.offset(),
                                             "inside the member at compressed offset " +
                                                 std::to_string(member_start)));
        // Sliding before the call leaves inflate room to write. The last 32 KiB must survive,
        // since the next block may end soon after and need them as its window.
        if (have == buf.size()) {
            std::memmove(buf.data(), buf.data() + have - kDeflateWindowBytes, kDeflateWindowBytes);
            have = kDeflateWindowBytes;
        }
        z.next_in = const_cast<Bytef*>(input.data());
        // zlib counts in 32-bit values, so a larger input is offered in part. Only what inflate
        // took is consumed below, and the rest comes back with the next peek.
        z.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), UINT32_MAX));
        z.next_out = buf.data() + have;
        z.avail_out = static_cast<uInt>(buf.size() - have);
        const uInt in_before = z.avail_in;
        const uInt out_before = z.avail_out;
        // Z_BLOCK makes inflate return at block ends, the places where a checkpoint can be made.
        // It also returns when input or output runs out, so not every return is a block end.
        const int ret = inflate(&z, Z_BLOCK);
        in.consume(in_before - z.avail_in);
        const size_t produced = out_before - z.avail_out;
        // Checksum and sink both take the new bytes at have, so they must come before have and
        // member_out move on.
        crc = crc32_update(crc, Bytes(buf.data() + have, produced));
        if (sink != nullptr && produced > 0 &&
            !sink->write(out_offset + member_out, Bytes(buf.data() + have, produced)))
            return unexpected(stopped_by_caller(out_offset + member_out));
        have += produced;
        member_out += produced;
        if (ret == Z_STREAM_END) break;
        if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT)
            return unexpected(corrupt_data(Format::Gzip, in.offset(),
                                           z.msg != nullptr ? z.msg : "invalid deflate data"));
        if (ret == Z_MEM_ERROR) throw std::bad_alloc();
        // Z_BUF_ERROR only means that no progress was possible; the next round brings more input
        // or room.
        if (ret != Z_OK && ret != Z_BUF_ERROR) throw InternalFailure("inflate failed");
        // In data_type, bit 128 marks a stop just after a block and bit 64 the last block, after
        // which there is nothing to resume.
        const bool block_end = (z.data_type & 128) != 0 && (z.data_type & 64) == 0;
        const uint64_t at = out_offset + member_out;
        if (block_end && member_out > 0 && at - last_point >= spacing) {
            DeflateCheckpoint cp;
            // The low three bits of data_type count the unused bits of the last byte taken. With
            // in.offset() at 100 and 3 bits unused, the next block starts at bit 797.
            cp.compressed_bit_offset = in.offset() * 8 - static_cast<uint64_t>(z.data_type & 7);
            cp.decompressed_offset = at;
            // Early in a member the window is shorter than 32 KiB. It never reaches back into the
            // member before, whose bytes deflate cannot refer to.
            const size_t w =
                static_cast<size_t>(std::min<uint64_t>(member_out, kDeflateWindowBytes));
            cp.window.assign(buf.begin() + static_cast<std::ptrdiff_t>(have - w),
                             buf.begin() + static_cast<std::ptrdiff_t>(have));
            result.checkpoints.push_back(std::move(cp));
            // Later blocks are measured from this checkpoint, so small blocks do not each get one.
            last_point = at;
        }
    }
    // At the end of the stream zlib has taken the final block's last byte whole, so the input
    // stands at the trailer.
    auto ok = check_gzip_trailer(source, in.offset(), member_start, crc, member_out, true);
    if (!ok) return unexpected(std::move(ok.error()));
    result.end = in.offset() + kGzipTrailerBytes;
    result.decompressed_size = member_out;
    return result;
}

// The pass for a single member, with buffers of its own and no sink.
Result<MemberCheckpoints, IoError> checkpoint_member(const ByteSource& source,
                                                     uint64_t member_start, uint64_t deflate_start,
                                                     uint64_t out_offset, uint64_t last_point,
                                                     uint64_t spacing, unsigned threads) {
    (void)threads; // build_gzip_index takes the parallel path where it can
    InputBuffer in(source, deflate_start);
    std::vector<uint8_t> buf;
    return checkpoint_member_with(in, buf, member_start, deflate_start, out_offset, last_point,
                                  spacing, nullptr);
}

Result<CompressedIndex, IoError> build_gzip_index(const ByteSource& source, uint64_t spacing,
                                                  unsigned threads, deflate::InflateSink* sink) {
    CompressedIndex index;
    index.format = Format::Gzip;
    index.spacing = spacing;
    auto bgzf = walk_bgzf(source, index);
    if (!bgzf) return unexpected(std::move(bgzf.error()));
    if (bgzf.value()) {
        // Blocks that are all empty leave no points; a default one keeps the list from being
        // empty. This path decodes nothing, so the sink is not called.
        if (index.points.empty()) index.points.push_back(StartPoint{});
        return index;
    }
    // Drops what the BGZF walk added before it met an ordinary member. It sets the size and
    // structure only on success, so nothing else needs undoing.
    index.points.clear();
    // The parallel first read needs the compressed data at once: read it whole when the
    // source is not mapped (up to a bound; larger inputs take the sequential pass).
    std::unique_ptr<uint8_t[]> contents; // not cleared first: the read fills it whole
    // Stays empty with one thread or when the input is too large to hold, and that selects the
    // sequential pass below. When it views contents, that buffer must outlive the loop.
    Bytes whole;
    if (threads > 1) {
        if (auto slice = source.as_slice()) {
            whole = *slice;
        } else if (source.len() <= kMaxReadForParallel) {
            const auto size = static_cast<size_t>(source.len());
            contents.reset(new uint8_t[size]);
            deflate::advise_huge_pages(contents.get(), size);
            auto got = read_fully(source, 0, std::span<uint8_t>(contents.get(), size));
            if (!got) return unexpected(std::move(got.error()));
            whole = Bytes(contents.get(), size);
        }
    }
    uint64_t offset = 0;
    uint64_t out = 0;
    bool checkpoints = false;
    size_t members = 0;
    InputBuffer in(source, 0);
    std::vector<uint8_t> out_buffer;
    // No member has been measured yet, so the first is judged by the size of the whole file.
    uint64_t last_member_bytes = source.len();
    for (;;) {
        auto next = next_gzip_member(source, offset);
        if (!next) return unexpected(std::move(next.error()));
        if (!next.value()) break;
        ++members;
        const uint64_t last_point =
            index.points.empty() ? 0 : index.points.back().decompressed_offset;
        // The first member always gets a point, which makes the back() calls below valid. Later
        // members get one only when it is due, so many small members can share a point.
        if (index.points.empty() || out - last_point >= spacing) {
            StartPoint p;
            p.kind = StartPoint::Kind::Member;
            p.compressed_bit_offset = offset * 8;
            p.decompressed_offset = out;
            index.points.push_back(std::move(p));
        }
        // The parallel first read pays a start-up cost per member: members follow it only
        // while they are large (judged by the one before; a file of many small members is read
        // by the sequential pass).
        const bool parallel = !whole.empty() && last_member_bytes >= kMinParallelMemberBytes &&
                              source.len() - offset >= kMinParallelMemberBytes;
        // The last point is read again from the list, because the member's own point may just have
        // been added.
        auto scan =
            !parallel
                ? checkpoint_member_with(in, out_buffer, offset, offset + next.value()->size, out,
                                         index.points.back().decompressed_offset, spacing, sink)
                : checkpoint_member_parallel(source, whole, offset, offset + next.value()->size,
                                             out, index.points.back().decompressed_offset, spacing,
                                             threads, sink);
        if (!scan) return unexpected(std::move(scan.error()));
        for (DeflateCheckpoint& cp : scan.value().checkpoints) {
            StartPoint p;
            p.kind = StartPoint::Kind::Deflate;
            p.compressed_bit_offset = cp.compressed_bit_offset;
            p.decompressed_offset = cp.decompressed_offset;
            p.packed_window = pack_window(cp.window);
            index.points.push_back(std::move(p));
            checkpoints = true;
        }
        out += scan.value().decompressed_size;
        // Must be taken before offset moves on. Sequential members update it too, so one large
        // member lets the next go parallel again.
        last_member_bytes = scan.value().end - offset;
        offset = scan.value().end;
    }
    if (members == 0) return unexpected(truncated_data(Format::Gzip, 0, "before any member"));
    index.decompressed_size = out;
    // Checkpoints wins if any point lies inside a member. Single means one point, not one member:
    // several members that together stay below the spacing also end up here.
    index.structure = checkpoints               ? Structure::Checkpoints
                      : index.points.size() > 1 ? Structure::Members
                                                : Structure::Single;
    return index;
}
#else
Result<MemberCheckpoints, IoError> checkpoint_member(const ByteSource&, uint64_t, uint64_t,
                                                     uint64_t, uint64_t, uint64_t, unsigned) {
    return unexpected(unsupported_format(Format::Gzip));
}

Result<CompressedIndex, IoError> build_gzip_index(const ByteSource&, uint64_t, unsigned,
                                                  deflate::InflateSink*) {
    return unexpected(unsupported_format(Format::Gzip));
}
#endif

} // namespace tavrik
