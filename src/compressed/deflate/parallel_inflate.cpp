#include "compressed/deflate/parallel_inflate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "compressed/deflate/block_finder.h"
#include "compressed/deflate/inflater.h"

namespace tavrik::deflate {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::span<const uint8_t>;

double seconds_since(Clock::time_point t) noexcept {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A stretch that the calling thread decodes hands its output on in pieces of about this size.
constexpr size_t kSequentialPiece = 4u << 20;

struct BlockStart {
    uint64_t bit;
    uint64_t offset; // output offset within the chunk
};

// What a worker decoded of one chunk.
struct Chunk {
    bool found = false; // decoded without error from start_bit to end_bit
    bool final = false; // end_bit is the end of the final block
    uint64_t start_bit = 0;
    uint64_t end_bit = 0;
    std::unique_ptr<Inflater<uint16_t>> marked; // the first part, in markers; may be null
    std::unique_ptr<Inflater<uint8_t>> plain;   // the rest, once no marker is in its window
    std::vector<BlockStart> blocks;
    double find_seconds = 0;
    double decode_seconds = 0;
    std::exception_ptr failure;

    size_t marked_size() const noexcept { return marked ? marked->output_size() : 0; }
    Bytes plain_bytes() const noexcept {
        return plain ? Bytes(plain->output(), plain->output_size()) : Bytes();
    }
    size_t output_size() const noexcept { return marked_size() + plain_bytes().size(); }
};

struct ChunkPlan {
    uint64_t from_bit; // where to look for a block start (chunk 0: where the stream starts)
    uint64_t stop_bit; // decoding stops at the first block that starts at or after this
};

// Decodes blocks with `inflater` from its current position on, recording their starts, until a
// block starts at or after stop_bit, the final block ends, or the output passes `cap`.
// `on_block` is told after each block and returns false to stop early without an error.
template <class Sym, class OnBlock>
BlockStatus decode_until(Inflater<Sym>& inflater, uint64_t stop_bit, size_t cap, uint64_t offset0,
                         std::vector<BlockStart>& blocks, OnBlock&& on_block) {
    for (;;) {
        const uint64_t bit = inflater.bit_position();
        if (bit >= stop_bit || inflater.output_size() >= cap) return BlockStatus::Done;
        blocks.push_back({bit, offset0 + inflater.output_size()});
        const BlockStatus status = inflater.decode_block();
        if (status != BlockStatus::Done) return status;
        if (!on_block()) return BlockStatus::Done;
    }
}

// Decodes chunk 0 from the stream's start with the window known.
void decode_first_chunk(Bytes data, const ChunkPlan& plan, Bytes window, size_t cap, Chunk& c) {
    const auto t = Clock::now();
    c.plain = std::make_unique<Inflater<uint8_t>>(data);
    c.plain->start(plan.from_bit, window);
    c.start_bit = plan.from_bit;
    const BlockStatus s =
        decode_until(*c.plain, plan.stop_bit, cap, 0, c.blocks, [] { return true; });
    c.found = s == BlockStatus::Done || s == BlockStatus::FinalDone;
    c.final = s == BlockStatus::FinalDone;
    c.end_bit = c.plain->bit_position();
    c.decode_seconds += seconds_since(t);
}

// Decodes from a candidate block start with an unknown window; false when the data there does
// not decode (a false candidate, or corrupt data that the calling thread will report).
bool decode_from_candidate(Bytes data, uint64_t candidate, const ChunkPlan& plan, size_t cap,
                           Chunk& c) {
    c.blocks.clear();
    c.plain.reset();
    c.marked = std::make_unique<Inflater<uint16_t>>(data);
    Inflater<uint16_t>& m = *c.marked;
    m.start_unknown_window(candidate);
    c.start_bit = candidate;
    // One past the last marker in m's window and output.
    size_t marker_end = kWindowSize;
    size_t scanned = kWindowSize;
    bool switch_now = false;
    BlockStatus s = decode_until(m, plan.stop_bit, cap, 0, c.blocks, [&] {
        const uint16_t* all = m.all_output();
        const size_t n = m.all_output_size();
        for (size_t i = scanned; i < n; ++i)
            if (all[i] >= kMarkerBase) marker_end = i + 1;
        scanned = n;
        switch_now = n - marker_end >= kWindowSize;
        return !switch_now;
    });
    if (s == BlockStatus::Corrupt || s == BlockStatus::Truncated) return false;
    if (switch_now) {
        // The last 32 KiB hold no marker: the rest decodes to plain bytes.
        uint8_t window[kWindowSize];
        const uint16_t* tail = m.all_output() + m.all_output_size() - kWindowSize;
        for (size_t i = 0; i < kWindowSize; ++i)
            window[i] = static_cast<uint8_t>(tail[i]);
        c.plain = std::make_unique<Inflater<uint8_t>>(data);
        c.plain->start(m.bit_position(), Bytes(window, kWindowSize));
        const size_t left = cap > m.output_size() ? cap - m.output_size() : 0;
        s = decode_until(*c.plain, plan.stop_bit, left, m.output_size(), c.blocks,
                         [] { return true; });
        if (s == BlockStatus::Corrupt || s == BlockStatus::Truncated) return false;
        c.end_bit = c.plain->bit_position();
    } else {
        c.end_bit = m.bit_position();
    }
    c.final = s == BlockStatus::FinalDone;
    return true;
}

void decode_chunk(Bytes data, const ChunkPlan& plan, size_t cap, Chunk& c) {
    uint64_t from = plan.from_bit;
    for (;;) {
        auto t = Clock::now();
        const auto candidate = find_block_start(data, from, plan.stop_bit);
        c.find_seconds += seconds_since(t);
        if (!candidate) break;
        t = Clock::now();
        const bool ok = decode_from_candidate(data, *candidate, plan, cap, c);
        c.decode_seconds += seconds_since(t);
        if (ok) {
            c.found = true;
            return;
        }
        from = *candidate + 1;
    }
    c.marked.reset();
    c.plain.reset();
    c.blocks.clear();
}

// The last `n` bytes before `end` of the concatenation of `parts`.
std::vector<uint8_t> tail_of(std::initializer_list<Bytes> parts, uint64_t end, size_t n) {
    std::vector<uint8_t> out;
    const uint64_t begin = end > n ? end - n : 0;
    uint64_t at = 0;
    for (Bytes p : parts) {
        const uint64_t lo = std::max<uint64_t>(at, begin);
        const uint64_t hi = std::min<uint64_t>(at + p.size(), end);
        if (lo < hi) out.insert(out.end(), p.begin() + (lo - at), p.begin() + (hi - at));
        at += p.size();
    }
    return out;
}

class Driver {
  public:
    Driver(Bytes data, uint64_t start_bit, Bytes start_window, uint64_t base,
           const ParallelInflateOptions& options, InflateSink* sink)
        : data_(data), options_(options), sink_(sink), base_(base), pos_(start_bit),
          window_(start_window.begin(), start_window.end()) {
        if (window_.size() > kWindowSize)
            window_.erase(window_.begin(), window_.end() - static_cast<ptrdiff_t>(kWindowSize));
        if (options_.spacing == 0) options_.spacing = 1;
        if (options_.chunk_bytes < 4096) options_.chunk_bytes = 4096;
        next_checkpoint_ = options_.spacing;
    }

    Result<ParallelInflateResult, InflateError> run();

  private:
    struct Failure {
        InflateError error;
    };

    void plan_chunks();
    void worker();
    std::unique_ptr<Chunk> take(size_t j);
    void join(Chunk& c);
    void redo(const ChunkPlan& plan);
    void emit(uint64_t offset, Bytes bytes);
    void maybe_checkpoint(uint64_t bit, uint64_t offset, std::initializer_list<Bytes> parts,
                          uint64_t end_in_parts);
    [[noreturn]] void fail(InflateError::Kind kind, uint64_t bit, std::string message);

    Bytes data_;
    ParallelInflateOptions options_;
    InflateSink* sink_;
    uint64_t base_;
    uint64_t pos_;                 // where the next confirmed block starts
    std::vector<uint8_t> window_;  // the bytes before pos_ (up to 32 KiB)
    uint64_t produced_ = 0;        // decompressed bytes before pos_
    uint64_t next_checkpoint_ = 0; // relative to the stream's start
    bool final_ = false;
    ParallelInflateResult result_;

    std::vector<ChunkPlan> plans_;
    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    size_t next_ = 0;     // next chunk to start
    size_t consumed_ = 0; // chunks taken by the calling thread
    size_t lookahead_ = 0;
    bool stop_ = false;
    std::vector<std::unique_ptr<Chunk>> ready_;
};

void Driver::fail(InflateError::Kind kind, uint64_t bit, std::string message) {
    throw Failure{InflateError{kind, bit, std::move(message)}};
}

void Driver::emit(uint64_t offset, Bytes bytes) {
    if (sink_ == nullptr || bytes.empty()) return;
    const auto t = Clock::now();
    const bool go_on = sink_->write(base_ + offset, bytes);
    result_.stats.sink_seconds += seconds_since(t);
    if (!go_on) fail(InflateError::Kind::Stopped, pos_, "stopped by the reader of the output");
}

void Driver::maybe_checkpoint(uint64_t bit, uint64_t offset, std::initializer_list<Bytes> parts,
                              uint64_t end_in_parts) {
    if (offset < next_checkpoint_) return;
    result_.checkpoints.push_back({bit, base_ + offset, tail_of(parts, end_in_parts, kWindowSize)});
    next_checkpoint_ = offset + options_.spacing;
}

void Driver::plan_chunks() {
    const uint64_t first_byte = pos_ / 8;
    const uint64_t size = data_.size();
    const uint64_t c = options_.chunk_bytes;
    uint64_t from = pos_;
    for (uint64_t b = first_byte + c;; b += c) {
        if (b >= size) {
            plans_.push_back({from, UINT64_MAX});
            break;
        }
        plans_.push_back({from, b * 8});
        from = b * 8;
    }
}

void Driver::worker() {
    for (;;) {
        size_t j;
        {
            std::unique_lock lock(mu_);
            work_cv_.wait(lock, [&] {
                return stop_ || (next_ < plans_.size() && next_ < consumed_ + lookahead_);
            });
            if (stop_) return;
            j = next_++;
        }
        auto c = std::make_unique<Chunk>();
        try {
            if (j == 0)
                decode_first_chunk(data_, plans_[0], window_, options_.max_chunk_output, *c);
            else
                decode_chunk(data_, plans_[j], options_.max_chunk_output, *c);
        } catch (...) {
            c->failure = std::current_exception();
        }
        {
            std::lock_guard lock(mu_);
            ready_[j] = std::move(c);
        }
        done_cv_.notify_all();
    }
}

std::unique_ptr<Chunk> Driver::take(size_t j) {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return ready_[j] != nullptr; });
    uint64_t held = 0;
    for (size_t k = j; k < next_; ++k)
        if (ready_[k]) held += ready_[k]->output_size();
    result_.stats.peak_buffered_bytes = std::max(result_.stats.peak_buffered_bytes, held);
    auto c = std::move(ready_[j]);
    consumed_ = j + 1;
    lock.unlock();
    work_cv_.notify_all();
    if (c->failure) std::rethrow_exception(c->failure);
    return c;
}

// Uses chunk c, which starts where the confirmed data ends.
void Driver::join(Chunk& c) {
    const auto t = Clock::now();
    std::vector<uint8_t> resolved(c.marked_size());
    if (c.marked) {
        const uint16_t* m = c.marked->output();
        const size_t w = window_.size();
        const uint8_t* win = window_.data();
        const size_t missing = kWindowSize - w; // markers below this refer before the stream
        for (size_t i = 0; i < resolved.size(); ++i) {
            const uint16_t s = m[i];
            if (s < kMarkerBase) {
                resolved[i] = static_cast<uint8_t>(s);
            } else {
                const size_t k = s - kMarkerBase;
                if (k < missing)
                    fail(InflateError::Kind::Corrupt, c.start_bit, "invalid distance too far back");
                resolved[i] = win[k - missing];
            }
        }
        result_.stats.marker_symbols += resolved.size();
    }
    result_.stats.resolve_seconds += seconds_since(t);
    const Bytes plain = c.plain_bytes();
    const Bytes parts_window(window_);
    for (const BlockStart& b : c.blocks)
        maybe_checkpoint(b.bit, produced_ + b.offset, {parts_window, resolved, plain},
                         window_.size() + b.offset);
    emit(produced_, resolved);
    emit(produced_ + resolved.size(), plain);
    const uint64_t total = resolved.size() + plain.size();
    window_ = tail_of({parts_window, resolved, plain}, window_.size() + total, kWindowSize);
    produced_ += total;
    pos_ = c.end_bit;
    final_ = c.final;
    ++result_.stats.chunks_joined;
}

// Decodes on the calling thread from the confirmed position to the chunk's stop.
void Driver::redo(const ChunkPlan& plan) {
    const auto t = Clock::now();
    Inflater<uint8_t> in(data_);
    in.start(pos_, window_);
    uint64_t flushed = 0; // output of `in` already handed on
    for (;;) {
        const uint64_t bit = in.bit_position();
        if (bit >= plan.stop_bit) break;
        const uint64_t offset = produced_ + flushed + in.output_size();
        if (offset >= next_checkpoint_)
            maybe_checkpoint(bit, offset, {Bytes(in.all_output(), in.all_output_size())},
                             in.all_output_size());
        const BlockStatus s = in.decode_block();
        if (s == BlockStatus::Corrupt || s == BlockStatus::Truncated)
            fail(s == BlockStatus::Corrupt ? InflateError::Kind::Corrupt
                                           : InflateError::Kind::Truncated,
                 in.error_bit(), in.error_message());
        if (in.output_size() >= kSequentialPiece || s == BlockStatus::FinalDone) {
            const auto ts = Clock::now();
            emit(produced_ + flushed, Bytes(in.output(), in.output_size()));
            flushed += in.output_size();
            in.drop_output();
            result_.stats.sequential_seconds -= seconds_since(ts);
        }
        if (s == BlockStatus::FinalDone) {
            final_ = true;
            break;
        }
    }
    emit(produced_ + flushed, Bytes(in.output(), in.output_size()));
    flushed += in.output_size();
    const size_t keep = std::min(in.all_output_size(), kWindowSize);
    window_.assign(in.all_output() + in.all_output_size() - keep,
                   in.all_output() + in.all_output_size());
    produced_ += flushed;
    pos_ = in.bit_position();
    result_.stats.sequential_seconds += seconds_since(t);
}

Result<ParallelInflateResult, InflateError> Driver::run() {
    try {
        const unsigned threads = std::max(1u, options_.threads);
        if (threads == 1) {
            redo({pos_, UINT64_MAX});
        } else {
            plan_chunks();
            ready_.resize(plans_.size());
            lookahead_ = 2 * size_t{threads};
            std::vector<std::thread> workers;
            struct Joiner {
                Driver& d;
                std::vector<std::thread>& w;
                ~Joiner() {
                    {
                        std::lock_guard lock(d.mu_);
                        d.stop_ = true;
                    }
                    d.work_cv_.notify_all();
                    for (auto& t : w)
                        t.join();
                }
            } joiner{*this, workers};
            for (unsigned i = 0; i < threads; ++i)
                workers.emplace_back([this] { worker(); });
            for (size_t j = 0; j < plans_.size() && !final_; ++j) {
                std::unique_ptr<Chunk> c = take(j);
                const ChunkPlan& plan = plans_[j];
                if (plan.stop_bit <= pos_) continue; // passed already
                result_.stats.find_seconds += c->find_seconds;
                result_.stats.decode_seconds += c->decode_seconds;
                if (c->found && comparable_block_start(data_, c->start_bit) ==
                                    comparable_block_start(data_, pos_)) {
                    join(*c);
                } else {
                    ++result_.stats.chunks_redone;
                    c.reset();
                    redo(plan);
                }
            }
            // The last chunk stopped early at its output bound.
            if (!final_) redo({pos_, UINT64_MAX});
        }
        if (!final_)
            fail(InflateError::Kind::Truncated, data_.size() * 8,
                 "unexpected end of compressed data");
    } catch (Failure& f) {
        return unexpected(std::move(f.error));
    }
    result_.end_bit = pos_;
    result_.decompressed_size = produced_;
    return std::move(result_);
}

} // namespace

Result<ParallelInflateResult, InflateError>
inflate_parallel(std::span<const uint8_t> data, uint64_t start_bit,
                 std::span<const uint8_t> start_window, uint64_t decompressed_base,
                 const ParallelInflateOptions& options, InflateSink* sink) {
    Driver driver(data, start_bit, start_window, decompressed_base, options, sink);
    return driver.run();
}

Result<ParallelInflateResult, InflateError>
build_deflate_checkpoints_parallel(std::span<const uint8_t> data, uint64_t start_bit,
                                   uint64_t decompressed_base,
                                   const ParallelInflateOptions& options, InflateSink* sink) {
    return inflate_parallel(data, start_bit, {}, decompressed_base, options, sink);
}

} // namespace tavrik::deflate
