/*
 * Decodes a deflate stream block by block into a growing buffer, whose earlier symbols also serve
 * as the history that matches copy from. A start method sets the bit position and the history;
 * decode_block then reads one header and hands over to the stored or the Huffman decoding. Refills
 * past the end of the data supply zero bytes and count them in virtual_bytes_, so the decoding
 * steps can read on and check for an overrun afterwards. Failures go through fail, which reports
 * truncation when the data ran out.
 */
#include "compressed/deflate/inflater.h"

#include "compressed/deflate/dynamic_header.h"
#include "compressed/deflate/huge_pages.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavrik::deflate {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian");

// Room kept free past the output for one step of the decoding loop: a longest match plus the
// overshoot of its 16-byte copies.
constexpr size_t kSlack = 258 + 32;
// Counted in symbols, so the 16-bit decoder starts with twice as many bytes as the 8-bit one.
constexpr size_t kInitialCapacity = size_t{1} << 18;

inline uint64_t load_le64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Copies a match of `length` symbols from `distance` back. May write up to 15 bytes past the
// end, never reading a symbol not yet written.
template <class Sym> inline void copy_match(Sym* out, size_t distance, unsigned length) noexcept {
    // Symbols in 8 bytes: eight of the 8-bit kind, four of the 16-bit kind.
    constexpr size_t kWord = 8 / sizeof(Sym);
    const Sym* src = out - distance;
    Sym* const end = out + length;
    // The source lies at least 16 bytes back, so each 16-byte piece was fully written before it is
    // read.
    if (distance >= 2 * kWord) {
        do {
            std::memcpy(out, src, 16);
            out += 2 * kWord;
            src += 2 * kWord;
        } while (out < end);
    } else if (distance >= kWord) {
        do {
            std::memcpy(out, src, 8);
            out += kWord;
            src += kWord;
        } while (out < end);
    } else if (distance == 1) {
        std::fill(out, end, *src);
    } else {
        // Source and output overlap within one word here, so each symbol must be written before it
        // is read again: distance 2 after "ab" with length 5 gives "ababa".
        for (unsigned i = 0; i < length; ++i)
            out[i] = src[i];
    }
}

// Writes the one or two literals of a literal entry (a pair entry: extra bits 1) and drops its
// codeword's bits. The second byte of a single is written past the output and overwritten later.
template <class Sym>
inline void put_literals(uint32_t e, Sym*& out, uint64_t& bb, unsigned& bc) noexcept {
    out[0] = static_cast<Sym>(entry::value(e) & 0xff);
    out[1] = static_cast<Sym>(entry::value(e) >> 8);
    out += 1 + entry::extra_bits(e);
    bb >>= entry::code_bits(e);
    bc -= entry::code_bits(e);
}

} // namespace

// The buffer comes from realloc, so it must go back through free and not delete.
template <class Sym> void Inflater<Sym>::FreeDeleter::operator()(Sym* p) const noexcept {
    std::free(p);
}

// The table arrays start uninitialised; decode_block uses them only after decode_dynamic_header
// has filled both.
template <class Sym>
Inflater<Sym>::Inflater(std::span<const uint8_t> data)
    : data_(data), literal_length_(new uint32_t[kLiteralLengthTableSize]),
      distance_(new uint32_t[kDistanceTableSize]) {}

template <class Sym> Inflater<Sym>::~Inflater() = default;

// Makes room for `more` symbols after len_, plus kSlack. The buffer may move, so pointers into it
// must be taken again afterwards.
template <class Sym> void Inflater<Sym>::reserve(size_t more) {
    if (cap_ - len_ >= more + kSlack && buf_) return;
    size_t cap = std::max(cap_ * 2, kInitialCapacity);
    while (cap - len_ < more + kSlack)
        cap *= 2;
    void* p = std::realloc(buf_.get(), cap * sizeof(Sym));
    // A failed realloc leaves the old block intact and still owned by buf_, so throwing here loses
    // nothing.
    if (p == nullptr) throw std::bad_alloc();
    (void)buf_.release();
    // realloc has already disposed of the old block. Ownership had to be released first, or this
    // reset would free it a second time.
    buf_.reset(static_cast<Sym*>(p));
    cap_ = cap;
    advise_huge_pages(p, cap * sizeof(Sym));
}

template <class Sym>
void Inflater<Sym>::start(uint64_t bit_offset, std::span<const uint8_t> window) {
    if (window.size() > kWindowSize) window = window.subspan(window.size() - kWindowSize);
    len_ = base_ = 0;
    reserve(kWindowSize);
    std::copy(window.begin(), window.end(), buf_.get());
    // The window counts as present but not as new output, which begins at base_.
    len_ = base_ = window.size();
    const uint64_t byte = bit_offset / 8;
    in_pos_ = static_cast<size_t>(std::min<uint64_t>(byte, data_.size()));
    // An offset beyond the data keeps its distance from the end: byte 12 of 10 bytes gives in_pos_
    // 10 and two virtual bytes.
    virtual_bytes_ = static_cast<size_t>(byte - in_pos_);
    bit_buf_ = 0;
    bit_count_ = 0;
    error_ = "";
    // Input is loaded in whole bytes, so the bits before the offset are dropped: offset 13 loads
    // from byte 1 and discards 5 bits.
    if (bit_offset % 8 != 0) {
        need(8);
        (void)take(static_cast<unsigned>(bit_offset % 8));
    }
}

// Starts without knowing the history: each window place holds its own value, kMarkerBase + i.
// Matches copy these values like other symbols, so the output shows which window place an unknown
// symbol came from.
template <class Sym>
void Inflater<Sym>::start_unknown_window(uint64_t bit_offset) requires(sizeof(Sym) >= 2) {
    start(bit_offset, {});
    reserve(kWindowSize);
    for (size_t i = 0; i < kWindowSize; ++i)
        buf_[i] = static_cast<Sym>(kMarkerBase + i);
    len_ = base_ = kWindowSize;
}

// Forgets the output but keeps the last kWindowSize symbols, which later matches may still reach.
// The bit position is untouched, so decoding can go on with the next block. The two ranges may
// overlap, hence memmove.
template <class Sym> void Inflater<Sym>::drop_output() noexcept {
    const size_t keep = std::min(len_, kWindowSize);
    std::memmove(buf_.get(), buf_.get() + len_ - keep, keep * sizeof(Sym));
    len_ = base_ = keep;
}

template <class Sym> void Inflater<Sym>::need(unsigned bits) noexcept {
    if (bit_count_ >= bits) return;
    if (data_.size() - in_pos_ >= 8) {
        // The load may put more bits into the buffer than are counted. They are the true next bits
        // of the stream, so the next refill ORs the same values over them.
        bit_buf_ |= load_le64(data_.data() + in_pos_) << bit_count_;
        // Advances by the whole bytes that fit: with 13 bits held, 6 bytes are consumed and the
        // count becomes 13 | 56 = 61, which is 13 + 48.
        in_pos_ += (63 - bit_count_) >> 3;
        bit_count_ |= 56;
        return;
    }
    while (bit_count_ < 56) {
        uint64_t byte = 0;
        if (in_pos_ < data_.size())
            byte = data_[in_pos_++];
        else
            ++virtual_bytes_;
        bit_buf_ |= byte << bit_count_;
        bit_count_ += 8;
    }
}

// need must have made these bits available; otherwise the unsigned bit_count_ would wrap.
template <class Sym> uint32_t Inflater<Sym>::take(unsigned bits) noexcept {
    const uint32_t v = static_cast<uint32_t>(bit_buf_ & ((uint64_t{1} << bits) - 1));
    bit_buf_ >>= bits;
    bit_count_ -= bits;
    return v;
}

template <class Sym>
BlockStatus Inflater<Sym>::fail(BlockStatus status, const char* message) noexcept {
    error_bit_ = bit_position();
    // Zeros supplied past the end can look like any kind of corruption, so an overrun takes
    // precedence over the caller's status and message.
    if (overran()) {
        status = BlockStatus::Truncated;
        message = "unexpected end of compressed data";
    }
    error_ = message;
    return status;
}

template <class Sym> BlockStatus Inflater<Sym>::decode_block() {
    need(3);
    const uint32_t header = take(3);
    if (overran()) return fail(BlockStatus::Truncated, "unexpected end of compressed data");
    BlockStatus status = BlockStatus::Done;
    // The lowest header bit marks the final block and the two above it give the type: header 4 is
    // a dynamic block that is not final.
    switch (header >> 1) {
    case 0:
        status = decode_stored();
        break;
    case 1:
        // The fixed table was built for this width; an earlier dynamic block may have left the
        // wide one set.
        literal_bits_ = kLiteralLengthBits;
        status = decode_codes(fixed_literal_length_table(), fixed_distance_table());
        break;
    case 2:
        status = decode_dynamic_header();
        if (status == BlockStatus::Done)
            status = decode_codes(literal_length_.get(), distance_.get());
        break;
    default:
        return fail(BlockStatus::Corrupt, "invalid block type");
    }
    if (status != BlockStatus::Done) return status;
    if (overran()) return fail(BlockStatus::Truncated, "unexpected end of compressed data");
    return (header & 1) != 0 ? BlockStatus::FinalDone : BlockStatus::Done;
}

template <class Sym> BlockStatus Inflater<Sym>::decode_stored() {
    (void)take(bit_count_ % 8);
    // Give back the whole bytes still held, then read the lengths and data directly.
    const size_t held = bit_count_ / 8;
    // Virtual bytes enter the buffer last. If fewer whole bytes are held than were made up, some
    // of the made-up bits have already been used.
    if (virtual_bytes_ > held)
        return fail(BlockStatus::Truncated, "unexpected end of compressed data");
    // Only real bytes are given back: with 5 held, 2 of them virtual, the position moves back by
    // 3.
    size_t pos = in_pos_ - (held - virtual_bytes_);
    // The buffer can hold uncounted bits from a wide load. They must be cleared, since reading
    // resumes elsewhere and a refill would OR new data into them.
    bit_buf_ = 0;
    bit_count_ = 0;
    virtual_bytes_ = 0;
    in_pos_ = pos;
    if (data_.size() - pos < 4) {
        in_pos_ = data_.size();
        // Together with the empty bit buffer, this records that reading went past the end.
        virtual_bytes_ = 1;
        return fail(BlockStatus::Truncated, "unexpected end of compressed data");
    }
    const unsigned length = data_[pos] | (unsigned{data_[pos + 1]} << 8);
    const unsigned complement = data_[pos + 2] | (unsigned{data_[pos + 3]} << 8);
    // The second field must be the ones' complement of the first: length 5 goes with 0xfffa.
    if (length != (~complement & 0xffffu)) {
        in_pos_ = pos;
        return fail(BlockStatus::Corrupt, "invalid stored block lengths");
    }
    pos += 4;
    if (data_.size() - pos < length) {
        in_pos_ = data_.size();
        virtual_bytes_ = 1;
        return fail(BlockStatus::Truncated, "unexpected end of compressed data");
    }
    reserve(length);
    std::copy(data_.data() + pos, data_.data() + pos + length, buf_.get() + len_);
    len_ += length;
    in_pos_ = pos + length;
    return BlockStatus::Done;
}

template <class Sym> BlockStatus Inflater<Sym>::decode_dynamic_header() {
    // Gives read_dynamic_lengths the reader it expects on top of this object's own bit buffer.
    // peek returns the raw buffer, so it relies on the need call before it.
    struct Bits {
        Inflater& d;
        void need(unsigned bits) noexcept { d.need(bits); }
        uint64_t peek() const noexcept { return d.bit_buf_; }
        uint32_t take(unsigned bits) noexcept { return d.take(bits); }
        bool overran() const noexcept { return d.overran(); }
    } bits{*this};
    DynamicLengths header;
    switch (read_dynamic_lengths(bits, header)) {
    case HeaderFault::None:
        break;
    case HeaderFault::Truncated:
        return fail(BlockStatus::Truncated, "unexpected end of compressed data");
    case HeaderFault::TooManySymbols:
        return fail(BlockStatus::Corrupt, "too many length or distance symbols");
    case HeaderFault::BadCodeLengthCode:
        return fail(BlockStatus::Corrupt, "invalid code lengths set");
    case HeaderFault::BadRepeat:
        return fail(BlockStatus::Corrupt, "invalid bit length repeat");
    case HeaderFault::NoEndOfBlock:
        return fail(BlockStatus::Corrupt, "invalid code -- missing end-of-block");
    case HeaderFault::BadLiteralLengthCode:
        return fail(BlockStatus::Corrupt, "invalid literal/lengths set");
    case HeaderFault::BadDistanceCode:
        return fail(BlockStatus::Corrupt, "invalid distances set");
    }
    const uint8_t* const lengths = header.lengths;
    // Chosen once per block and stored, because building the table and looking it up in
    // decode_codes must use the same width.
    literal_bits_ = literal_bits_for(lengths);
    build_table(lengths, header.literal_count, CodeKind::LiteralLength, literal_length_.get(),
                literal_bits_);
    build_table(lengths + header.literal_count, header.distance_count, CodeKind::Distance,
                distance_.get());
    return BlockStatus::Done;
}

// Runs on local copies of the reader's state. save must write them back before anything that uses
// the members: reserve, fail, overran or a return.
template <class Sym>
BlockStatus Inflater<Sym>::decode_codes(const uint32_t* literal_length, const uint32_t* distance) {
    constexpr size_t kStep = 4096;
    reserve(kStep);
    const uint8_t* const in_begin = data_.data();
    const uint8_t* const in_end = in_begin + data_.size();
    const uint8_t* in = in_begin + in_pos_;
    uint64_t bb = bit_buf_;
    unsigned bc = bit_count_;
    size_t virtual_bytes = virtual_bytes_;
    Sym* out = buf_.get() + len_;
    // Checked once per step, which writes either at most six literals or one match; kSlack covers
    // both.
    Sym* out_limit = buf_.get() + cap_ - kSlack;
    const unsigned literal_bits = literal_bits_;
    const uint64_t literal_mask = (uint64_t{1} << literal_bits) - 1;
    constexpr uint64_t kDistanceMask = (uint64_t{1} << kDistanceBits) - 1;

    const auto save = [&]() noexcept {
        in_pos_ = static_cast<size_t>(in - in_begin);
        bit_buf_ = bb;
        bit_count_ = bc;
        virtual_bytes_ = virtual_bytes;
        len_ = static_cast<size_t>(out - buf_.get());
    };

    for (;;) {
        if (out >= out_limit) {
            save();
            // The free space is always less than cap_ + kSlack, so this call always grows the
            // buffer. It may move it too, so both pointers are recomputed.
            reserve(cap_);
            out = buf_.get() + len_;
            out_limit = buf_.get() + cap_ - kSlack;
        }
        // At least 56 bits after this: enough for a length, a distance and their extra bits.
        if (in_end - in >= 8) {
            bb |= load_le64(in) << bc;
            in += (63 - bc) >> 3;
            bc |= 56;
        } else {
            while (bc < 56) {
                uint64_t byte = 0;
                if (in < in_end)
                    byte = *in++;
                else
                    ++virtual_bytes;
                bb |= byte << bc;
                bc += 8;
            }
            // Stops once a made-up bit has been consumed; otherwise the endless zeros could go on
            // decoding as symbols. When both sides are equal, just the real bits are used up,
            // which is still valid.
            if (virtual_bytes * 8 > bc) {
                save();
                return fail(BlockStatus::Truncated, "unexpected end of compressed data");
            }
        }

        uint32_t e = literal_length[bb & literal_mask];
        // The codeword is longer than the first level: drop those bits, then index the
        // second-level table with as many bits as the pointer names.
        if (e & entry::kSubtable) {
            bb >>= literal_bits;
            bc -= literal_bits;
            e = literal_length[entry::value(e) +
                               (bb & ((uint64_t{1} << entry::extra_bits(e)) - 1))];
        }
        if (e & entry::kLiteral) {
            // One or two literals, then up to two more entries of the first level without a
            // refill.
            put_literals(e, out, bb, bc);
            // The first literal may take 15 bits and each further first-level entry at most 12, so
            // three entries use at most 39 of the 56 bits.
            e = literal_length[bb & literal_mask];
            if (e & entry::kLiteral) {
                put_literals(e, out, bb, bc);
                e = literal_length[bb & literal_mask];
                // Any other entry is left unconsumed and is looked up again after the refill.
                if (e & entry::kLiteral) put_literals(e, out, bb, bc);
            }
            continue;
        }
        // A match needs at most 15 + 5 bits for the length and 15 + 13 for the distance, 48
        // together, so no refill is needed in between.
        if ((e & (entry::kEndOfBlock | entry::kInvalid)) == 0) {
            const unsigned code_bits = entry::code_bits(e);
            const unsigned extra = entry::extra_bits(e);
            // The extra bits sit just above the codeword: base 23 with two extra bits of value 2
            // gives length 25.
            const unsigned length =
                entry::value(e) +
                static_cast<unsigned>((bb >> code_bits) & ((uint64_t{1} << extra) - 1));
            bb >>= code_bits + extra;
            bc -= code_bits + extra;
            uint32_t d = distance[bb & kDistanceMask];
            if (d & entry::kSubtable) {
                bb >>= kDistanceBits;
                bc -= kDistanceBits;
                d = distance[entry::value(d) + (bb & ((uint64_t{1} << entry::extra_bits(d)) - 1))];
            }
            // Reached by distance symbols 30 and 31 of the fixed code and by bit patterns that no
            // codeword covers.
            if (d & entry::kInvalid) {
                save();
                return fail(BlockStatus::Corrupt, "invalid distance code");
            }
            const unsigned dist_bits = entry::code_bits(d);
            const unsigned dist_extra = entry::extra_bits(d);
            const size_t dist =
                entry::value(d) +
                static_cast<size_t>((bb >> dist_bits) & ((uint64_t{1} << dist_extra) - 1));
            bb >>= dist_bits + dist_extra;
            bc -= dist_bits + dist_extra;
            // The buffer begins with the window, so a distance may reach into it but not before
            // its first symbol.
            if (dist > static_cast<size_t>(out - buf_.get())) {
                save();
                return fail(BlockStatus::Corrupt, "invalid distance too far back");
            }
            copy_match(out, dist, length);
            out += length;
            continue;
        }
        if (e & entry::kEndOfBlock) {
            bb >>= entry::code_bits(e);
            bc -= entry::code_bits(e);
            save();
            // This has to follow save, because overran looks at the members and not at the local
            // copies.
            if (overran()) return fail(BlockStatus::Truncated, "unexpected end of compressed data");
            return BlockStatus::Done;
        }
        save();
        return fail(BlockStatus::Corrupt, "invalid literal/length code");
    }
}

// The template's members are defined in this source file, so other files can link only against the
// symbol types instantiated here. start_unknown_window exists for the 16-bit one alone, through
// its requires clause.
template class Inflater<uint8_t>;
template class Inflater<uint16_t>;

} // namespace tavrik::deflate
