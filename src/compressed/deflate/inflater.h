// A raw deflate decoder (RFC 1951) that works one block at a time, so that callers can stop
// at block boundaries and learn their bit offsets, and that can start at any block with a
// known window or, decoding 16-bit symbols, with an unknown one.
//
// Output symbols are `Sym`: uint8_t for plain bytes; uint16_t where values 256 + i stand for
// byte i of an unknown 32 KiB window that precedes the start (window byte 0 is the oldest), so
// that back-references into it can be resolved once the window is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "compressed/deflate/huffman_table.h"

namespace tavrik::deflate {

inline constexpr size_t kWindowSize = 32768;
inline constexpr uint16_t kMarkerBase = 256;

enum class BlockStatus : uint8_t {
    Done,      // one block decoded; more follow
    FinalDone, // the block marked final was decoded: the deflate stream ends here
    Corrupt,   // not valid deflate data
    Truncated, // the input ended inside the block
};

template <class Sym> class Inflater {
  public:
    // `data` (which must outlive the decoder) is all the input; positions are bit offsets in it.
    explicit Inflater(std::span<const uint8_t> data);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Positions the decoder at `bit_offset` with an empty output and the given window (up to
    // 32 KiB of the bytes that precede this point; fewer at the start of a stream).
    void start(uint64_t bit_offset, std::span<const uint8_t> window);
    // Same, with an unknown window of 32 KiB (Sym = uint16_t only): back-references into it
    // produce markers.
    void start_unknown_window(uint64_t bit_offset) requires(sizeof(Sym) >= 2);

    // Decodes the next block whole and appends its output.
    BlockStatus decode_block();

    // The bit offset of the next block (after decode_block returned Done or FinalDone).
    uint64_t bit_position() const noexcept { return (in_pos_ + virtual_bytes_) * 8 - bit_count_; }
    // Where the last failure was found, and what it was.
    uint64_t error_bit() const noexcept { return error_bit_; }
    const char* error_message() const noexcept { return error_; }

    // The output since start (or since the last drop_output()).
    const Sym* output() const noexcept { return buf_.get() + base_; }
    size_t output_size() const noexcept { return len_ - base_; }
    // The window and output together: the window begins at all_output().
    const Sym* all_output() const noexcept { return buf_.get(); }
    size_t all_output_size() const noexcept { return len_; }
    // Forgets the output but keeps its last 32 KiB as the window for what follows.
    void drop_output() noexcept;

  private:
    BlockStatus fail(BlockStatus status, const char* message) noexcept;
    BlockStatus decode_stored();
    BlockStatus decode_dynamic_header();
    BlockStatus decode_codes(const uint32_t* literal_length, const uint32_t* distance);
    void reserve(size_t more);
    // Makes at least `bits` bits available (up to 56), reading zeros past the end of the input.
    void need(unsigned bits) noexcept;
    uint32_t take(unsigned bits) noexcept;
    bool overran() const noexcept { return virtual_bytes_ * 8 > bit_count_; }

    struct FreeDeleter {
        void operator()(Sym* p) const noexcept;
    };

    std::span<const uint8_t> data_;
    size_t in_pos_ = 0;
    size_t virtual_bytes_ = 0; // zero bytes read past the end of the input
    uint64_t bit_buf_ = 0;
    unsigned bit_count_ = 0;

    std::unique_ptr<Sym[], FreeDeleter> buf_;
    size_t cap_ = 0;
    size_t len_ = 0;
    size_t base_ = 0;

    uint64_t error_bit_ = 0;
    const char* error_ = "";

    std::unique_ptr<uint32_t[]> literal_length_;
    unsigned literal_bits_ = kLiteralLengthBits; // first-level bits of the current block's code
    std::unique_ptr<uint32_t[]> distance_;
};

extern template class Inflater<uint8_t>;
extern template class Inflater<uint16_t>;

} // namespace tavrik::deflate
