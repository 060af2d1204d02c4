/*
 * Finds the blocks of bzip2 data, which may start at any bit, and decodes single blocks through
 * libbz2. The full walk has three passes: a parallel scan that collects markers into one ordered
 * list, a parallel trial decode from each block magic to the next marker, and a sequential pass
 * over the streams that joins pieces where a trial failed and compares the combined CRCs. A
 * separate search finds just the next marker, for reading in order. Without TAVRIK_HAVE_BZIP2
 * markers are still found, but decoding returns an unsupported-format error.
 */
#include "compressed/bzip2_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "compressed/compressed_error.h"
#include "compressed/parallel_for.h"

#if defined(TAVRIK_HAVE_BZIP2)
#include <bzlib.h>
#endif

namespace tavrik {
namespace {

constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;
// Bytes covered by one scan task: 4 MiB, so a 10 MiB source makes 3 tasks.
constexpr uint64_t kScanPiece = 4u << 20;
// More than any block's compressed bits (at most 900 000 bytes before compression).
constexpr uint64_t kMaxBlockBits = uint64_t{2} << 23;

// Appends bits to a byte string, most significant bit first, as bzip2 writes them.
class BitWriter {
  public:
    // Takes the low `bits` bits of value, highest first: put(5, 3) writes 1, 0, 1.
    void put(uint64_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;)
            bit((value >> i) & 1);
    }
    // b must be 0 or 1. A byte reaches out only with its eighth bit, so pad() has to run before
    // out is used as a finished stream.
    void bit(unsigned b) {
        acc_ = static_cast<uint8_t>((acc_ << 1) | b);
        if (++n_ == 8) {
            out.push_back(acc_);
            acc_ = 0;
            n_ = 0;
        }
    }
    // Bits [from, from + count) of `data` (bit 0 = the top bit of data[0]).
    void copy(Bytes data, uint64_t from, uint64_t count) {
        while (count > 0 && n_ != 0) {
            bit((data[from / 8] >> (7 - from % 8)) & 1);
            ++from;
            --count;
        }
        // Byte-aligned output from here: whole bytes shifted together.
        const unsigned s = static_cast<unsigned>(from % 8);
        // s stays fixed because from moves by 8. With s = 3 an output byte is the low 5 bits of
        // data[i] and the top 3 of data[i + 1]; that next byte is inside the range, as 8 bits are
        // still wanted. With s = 0 it may lie past the end, so it is not read.
        while (count >= 8) {
            const size_t i = from / 8;
            const uint8_t b =
                s == 0 ? data[i] : static_cast<uint8_t>((data[i] << s) | (data[i + 1] >> (8 - s)));
            out.push_back(b);
            from += 8;
            count -= 8;
        }
        // Fewer than 8 bits are left; they wait in acc_, and a following put() continues the same
        // byte.
        while (count-- > 0) {
            bit((data[from / 8] >> (7 - from % 8)) & 1);
            ++from;
        }
    }
    void pad() {
        while (n_ != 0)
            bit(0);
    }
    std::vector<uint8_t> out;

  private:
    // The n_ bits (0 to 7) not yet in out, at the low end of acc_.
    uint8_t acc_ = 0;
    unsigned n_ = 0;
};

// The caller makes sure that the bits lie inside data, as nothing is checked here; count is at
// most 64.
uint64_t bits_at(Bytes data, uint64_t from, unsigned count) {
    uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i, ++from)
        v = (v << 1) | ((data[from / 8] >> (7 - from % 8)) & 1);
    return v;
}

Result<std::vector<uint8_t>, IoError> read_bytes(const ByteSource& s, uint64_t offset, uint64_t n) {
    // Cut to what the source holds, down to nothing for an offset past its end, so a caller may
    // get fewer than n bytes.
    n = std::min(n, s.len() > offset ? s.len() - offset : 0);
    std::vector<uint8_t> buf(n);
    auto got = read_fully(s, offset, buf);
    if (!got) return unexpected(std::move(got.error()));
    return buf;
}

bool is_stream_header(Bytes b) {
    return b.size() >= 4 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h' && b[3] >= '1' && b[3] <= '9';
}

} // namespace

void find_bzip2_markers(Bytes data, uint64_t base_bit, uint64_t from_bit, uint64_t to_bit,
                        std::vector<Bzip2Marker>& out) {
    // reg holds the last 64 bits read; a marker's first bit lies 47 bits before the newest.
    uint64_t reg = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        reg = (reg << 8) | data[i];
        // The first complete 48-bit window needs six bytes.
        if (i < 5) continue;
        const uint64_t last_bit = base_bit + 8 * i + 7; // the newest bit's file offset
        // Each new byte completes up to eight windows, tried from the earliest so that out grows
        // in bit order.
        for (unsigned s = 8; s-- > 0;) {
            // The 48 bits ending s bits before the newest.
            const uint64_t v = (reg >> s) & kMask48;
            if (v != kBzip2BlockMagic && v != kBzip2EndMagic) continue;
            // Keeps the subtraction below from wrapping near bit 0 of the file.
            if (last_bit - s < 47) continue;
            const uint64_t first = last_bit - s - 47;
            if (first < from_bit || first >= to_bit) continue;
            // At i = 5 the windows with s > 0 begin before data, in the zeros reg started with.
            if (i < 6 && first < base_bit) continue;
            out.push_back(Bzip2Marker{first, v == kBzip2EndMagic});
        }
    }
}

Result<std::optional<Bzip2Marker>, IoError> next_bzip2_marker(const ByteSource& source,
                                                              uint64_t from_bit) {
    // Pieces about the size of a compressed block, so that the next marker is found after
    // reading little more than the block.
    constexpr uint64_t kPiece = 128 * 1024;
    const uint64_t total_bits = source.len() * 8;
    std::vector<Bzip2Marker> found;
    for (uint64_t at = from_bit; at < total_bits; at += kPiece * 8) {
        const uint64_t first_byte = at / 8;
        // The 8 extra bytes complete a marker that begins at the very end of the window: it needs
        // 47 more bits, and `at` may itself lie 7 bits into first_byte.
        auto bytes = read_bytes(source, first_byte, kPiece + 8);
        if (!bytes) return unexpected(std::move(bytes.error()));
        found.clear();
        find_bzip2_markers(bytes.value(), first_byte * 8, at, at + kPiece * 8, found);
        if (!found.empty()) return std::optional<Bzip2Marker>(found.front());
    }
    return std::optional<Bzip2Marker>{};
}

#if defined(TAVRIK_HAVE_BZIP2)
namespace {

// libbz2 allocates a few MiB of tables for every stream it decodes, and a block decoded alone
// is a stream of its own: the tables are kept per thread and handed back, so that decoding
// block after block does not fault in fresh pages each time.
constexpr size_t kTableHeader = 16; // the block's size, kept before it

// Tables freed on this thread and waiting for reuse; the destructor releases them when the thread
// ends.
struct TableCache {
    std::vector<void*> free; // raw blocks, each starting with its size
    ~TableCache() {
        for (void* raw : free)
            std::free(raw);
    }
};

thread_local TableCache t_tables;

// Reuses a cached block only when the size in its header is exactly n. The pointer given out lies
// kTableHeader bytes into the raw block, which table_free undoes.
void* table_alloc(void*, int items, int size) {
    const size_t n = static_cast<size_t>(items) * static_cast<size_t>(size);
    auto& cache = t_tables.free;
    for (size_t i = 0; i < cache.size(); ++i) {
        size_t held = 0;
        std::memcpy(&held, cache[i], sizeof held);
        if (held == n) {
            void* raw = cache[i];
            cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(i));
            return static_cast<char*>(raw) + kTableHeader;
        }
    }
    void* raw = std::malloc(n + kTableHeader);
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &n, sizeof n);
    return static_cast<char*>(raw) + kTableHeader;
}

void table_free(void*, void* p) {
    if (p == nullptr) return;
    void* raw = static_cast<char*>(p) - kTableHeader;
    // At most 8 blocks are kept per thread; further ones go back to the heap.
    if (t_tables.free.size() < 8) {
        t_tables.free.push_back(raw);
    } else {
        std::free(raw);
    }
}

} // namespace

// Builds a complete one-block stream in memory (header, the block's bits moved to a byte boundary,
// end marker, CRC, padding) and decodes that. sink gets pieces before the block's CRC has been
// checked, so on an error the caller must discard what it received. *crc is written before
// decoding, so it is also set when decoding then fails.
Result<uint64_t, IoError> decode_bzip2_block(const ByteSource& source, uint8_t level,
                                             uint64_t start_bit, uint64_t end_bit, uint32_t* crc,
                                             const std::function<void(Bytes)>& sink) {
    const uint64_t first = start_bit / 8;
    auto bytes = read_bytes(source, first, (end_bit + 7) / 8 - first + 1);
    if (!bytes) return unexpected(std::move(bytes.error()));
    const Bytes data = bytes.value();
    const uint64_t from = start_bit - first * 8;
    // 80 bits are the magic and the CRC alone. The second test catches a range running past the
    // source, where read_bytes gave less: 1000 bits from bit 3 need (3 + 1000 + 7) / 8 = 126
    // bytes.
    if (end_bit - start_bit < 80 || (from + (end_bit - start_bit) + 7) / 8 > data.size())
        return unexpected(corrupt_data(Format::Bzip2, first, "a block too short to decode"));
    const uint32_t stored = static_cast<uint32_t>(bits_at(data, from + 48, 32));
    if (crc != nullptr) *crc = stored;
    BitWriter w;
    w.out = {'B', 'Z', 'h', level};
    w.copy(data, from, end_bit - start_bit);
    w.put(kBzip2EndMagic, 48);
    // With one block the combined CRC equals the block's: rotating the initial 0 leaves 0, and the
    // XOR then gives the CRC itself.
    w.put(stored, 32);
    w.pad();

    bz_stream z{};
    z.bzalloc = table_alloc;
    z.bzfree = table_free;
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) throw std::bad_alloc();
    // Declared only after a successful init, so the stream is ended on every return and also when
    // sink throws.
    struct End {
        bz_stream* z;
        ~End() { BZ2_bzDecompressEnd(z); }
    } end{&z};
    std::vector<char> out(1u << 20);
    z.next_in = reinterpret_cast<char*>(w.out.data());
    z.avail_in = static_cast<unsigned>(w.out.size());
    uint64_t total = 0;
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<unsigned>(out.size());
        const int ret = BZ2_bzDecompress(&z);
        const size_t produced = out.size() - z.avail_out;
        if (produced > 0) sink(Bytes(reinterpret_cast<const uint8_t*>(out.data()), produced));
        total += produced;
        if (ret == BZ_STREAM_END) break;
        // BZ_OK with no input left and no output means that the end will not come; without this
        // test the loop would not stop.
        if (ret != BZ_OK || (z.avail_in == 0 && produced == 0))
            return unexpected(corrupt_data(Format::Bzip2, first,
                                           ret == BZ_DATA_ERROR
                                               ? "block CRC mismatch or invalid data"
                                               : "a block that does not decode"));
    }
    return total;
}
#else
Result<uint64_t, IoError> decode_bzip2_block(const ByteSource&, uint8_t, uint64_t, uint64_t,
                                             uint32_t*, const std::function<void(Bytes)>&) {
    return unexpected(unsupported_format(Format::Bzip2));
}
#endif

Result<std::vector<Bzip2Block>, IoError> walk_bzip2_blocks(const ByteSource& source,
                                                           unsigned threads) {
    const uint64_t n = source.len();
    // Markers, found in pieces on the threads.
    const size_t pieces = static_cast<size_t>((n + kScanPiece - 1) / kScanPiece);
    std::vector<std::vector<Bzip2Marker>> found(pieces);
    // Each task writes only found[k], so no lock is needed. The windows meet without overlapping,
    // so a marker across an edge is reported once, by the piece it begins in.
    auto scanned = parallel_for(pieces, threads, [&](size_t k) -> Result<bool, IoError> {
        const uint64_t at = k * kScanPiece;
        auto bytes = read_bytes(source, at, kScanPiece + 8);
        if (!bytes) return unexpected(std::move(bytes.error()));
        find_bzip2_markers(bytes.value(), at * 8, at * 8, (at + kScanPiece) * 8, found[k]);
        return true;
    });
    if (!scanned) return unexpected(std::move(scanned.error()));
    std::vector<Bzip2Marker> markers;
    // Joining in piece order leaves markers sorted by bit, which the trials and the walk depend
    // on.
    for (auto& f : found)
        markers.insert(markers.end(), f.begin(), f.end());

    // Each block to the marker after it, decoded on the threads; joins are tried afterwards.
    // Blocks are re-framed at level 9 whatever their stream's: the level only bounds a block's
    // size, so a larger one decodes every block.
    struct Tried {
        bool ok = false;
        uint64_t size = 0;
        uint32_t crc = 0;
        // The trial's failure, reported by the walk if no longer piece decodes either.
        std::optional<IoError> error;
    };
    std::vector<Tried> tried(markers.size());
    auto decoded = parallel_for(markers.size(), threads, [&](size_t k) -> Result<bool, IoError> {
        // An end marker starts no block, and the last marker has none after it to end at; both
        // keep ok = false and no error.
        if (markers[k].end || k + 1 == markers.size()) return true;
        uint32_t crc = 0;
        auto r =
            decode_bzip2_block(source, '9', markers[k].bit, markers[k + 1].bit, &crc, [](Bytes) {});
        if (r) {
            tried[k].ok = true;
            tried[k].size = r.value();
            tried[k].crc = crc;
        } else if (r.error().error_kind() != ErrorKind::CorruptData) {
            // Only CorruptData is put aside: the marker may be a chance match that the walk steps
            // past, or its block may end at a later marker. Other errors end the whole walk.
            return unexpected(std::move(r.error()));
        } else {
            tried[k].error = std::move(r.error());
        }
        return true;
    });
    if (!decoded) return unexpected(std::move(decoded.error()));

    std::vector<Bzip2Block> blocks;
    uint64_t byte = 0; // where the next stream starts
    size_t i = 0;      // the next marker to consider
    while (byte < n) {
        auto head = read_bytes(source, byte, 4);
        if (!head) return unexpected(std::move(head.error()));
        if (!is_stream_header(head.value())) {
            if (byte == 0 || head.value().size() < 4) {
                if (head.value().size() < 4 && byte > 0)
                    return unexpected(corrupt_data(Format::Bzip2, byte,
                                                   "data after the last stream is not a stream"));
                return unexpected(corrupt_data(Format::Bzip2, byte, "not a bzip2 stream header"));
            }
            return unexpected(
                corrupt_data(Format::Bzip2, byte, "data after the last stream is not a stream"));
        }
        const uint8_t level = head.value()[3];
        uint64_t bit = byte * 8 + 32;
        // Passes over chance matches that begin before this stream's first block, for example in
        // the preceding CRC.
        while (i < markers.size() && markers[i].bit < bit)
            ++i;
        uint32_t combined = 0;
        for (;;) {
            // Only the first marker of a stream can fail this test; after a block, bit is taken
            // from markers[i] itself.
            if (i == markers.size() || markers[i].bit != bit)
                return unexpected(
                    markers.empty() || i == markers.size()
                        ? truncated_data(Format::Bzip2, n,
                                         "inside a stream (no end-of-stream marker)")
                        : corrupt_data(Format::Bzip2, bit / 8, "no block or end-of-stream marker"));
            if (markers[i].end) break;
            // The block ends at the first marker after it where it decodes (a real block is
            // never longer than kMaxBlockBits).
            size_t j = i + 1;
            // Each trial is used at most once, since i only grows, so its error can be moved out.
            Tried t = std::move(tried[i]);
            while (!t.ok) {
                if (j + 1 >= markers.size() || markers[j + 1].bit - bit > kMaxBlockBits) {
                    // The error of the first trial is preferred; failures of the longer attempts
                    // are dropped.
                    if (t.error) return unexpected(std::move(*t.error));
                    return unexpected(truncated_data(Format::Bzip2, n,
                                                     "inside the block at compressed offset " +
                                                         std::to_string(bit / 8)));
                }
                ++j;
                uint32_t crc = 0;
                auto r = decode_bzip2_block(source, '9', bit, markers[j].bit, &crc, [](Bytes) {});
                if (r) {
                    t.ok = true;
                    t.size = r.value();
                    t.crc = crc;
                } else if (r.error().error_kind() != ErrorKind::CorruptData) {
                    return unexpected(std::move(r.error()));
                }
            }
            blocks.push_back(Bzip2Block{bit, t.size, level});
            // Rotate left by one, then XOR: CRCs 0x80000001 and 0x00000002 give 0x80000001, then
            // 0x00000003 ^ 0x00000002 = 0x00000001. The order of the blocks therefore matters.
            combined = ((combined << 1) | (combined >> 31)) ^ t.crc;
            i = j;
            bit = markers[i].bit;
        }
        // The end-of-stream marker: the combined CRC, then padding to a byte.
        const uint64_t crc_bit = markers[i].bit + 48;
        if (crc_bit + 32 > n * 8)
            return unexpected(truncated_data(Format::Bzip2, n, "inside the end-of-stream marker"));
        // 32 bits that start inside a byte touch 5 bytes.
        auto crc_bytes = read_bytes(source, crc_bit / 8, 5);
        if (!crc_bytes) return unexpected(std::move(crc_bytes.error()));
        const uint32_t stored = static_cast<uint32_t>(bits_at(crc_bytes.value(), crc_bit % 8, 32));
        if (stored != combined)
            return unexpected(corrupt_data(Format::Bzip2, crc_bit / 8, "combined CRC mismatch"));
        // Rounds up to a whole byte: with the end marker at bit 1003, crc_bit is 1051 and the next
        // stream starts at byte 1090 / 8 = 136.
        byte = (crc_bit + 32 + 7) / 8;
        ++i;
    }
    // Streams without blocks are accepted and give an empty list; only a source of no bytes is
    // refused here.
    if (blocks.empty() && n == 0)
        return unexpected(truncated_data(Format::Bzip2, 0, "before the stream header"));
    return blocks;
}

} // namespace tavrik
