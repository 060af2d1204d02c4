#include "compressed/deflate/parallel_inflate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "compressed/deflate/block_finder.h"
#include "compressed/deflate/crc32_combine.h"
#include "compressed/deflate/huge_pages.h"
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
constexpr uint64_t kFirstStretchBits = uint64_t{64} << 13; // 64 KiB of compressed data

struct BlockStart {
    uint64_t bit;
    uint64_t offset; // output offset within the chunk
};

// Decoders are reused across chunks, so that their buffers are not faulted in again each time.
class InflaterPool {
  public:
    explicit InflaterPool(Bytes data) : data_(data) {}
    template <class Sym> std::unique_ptr<Inflater<Sym>> get() {
        std::lock_guard lock(mu_);
        auto& free = list<Sym>();
        if (free.empty()) return std::make_unique<Inflater<Sym>>(data_);
        auto p = std::move(free.back());
        free.pop_back();
        return p;
    }
    template <class Sym> void put(std::unique_ptr<Inflater<Sym>> p) {
        if (!p) return;
        std::lock_guard lock(mu_);
        list<Sym>().push_back(std::move(p));
    }

  private:
    template <class Sym> std::vector<std::unique_ptr<Inflater<Sym>>>& list() {
        if constexpr (sizeof(Sym) == 1)
            return bytes_;
        else
            return marked_;
    }
    Bytes data_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Inflater<uint8_t>>> bytes_;
    std::vector<std::unique_ptr<Inflater<uint16_t>>> marked_;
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
    void recycle(InflaterPool& pool) {
        pool.put(std::move(marked));
        pool.put(std::move(plain));
    }
};

struct ChunkPlan {
    uint64_t from_bit; // where to look for a block start (chunk 0: where the stream starts)
    uint64_t stop_bit; // decoding stops at the first block that starts at or after this
};

// Set once no chunk decoded from now on can be used (the stream ended, or failed): workers
// then drop what they are doing, so that a short member does not wait for chunks past its end.
using Cancel = std::atomic<bool>;

// Decodes blocks with `inflater` from its current position on, recording their starts, until a
// block starts at or after stop_bit, the final block ends, or the output passes `cap`.
// `on_block` is told after each block and returns false to stop early without an error.
template <class Sym, class OnBlock>
BlockStatus decode_until(Inflater<Sym>& inflater, uint64_t stop_bit, size_t cap, uint64_t offset0,
                         std::vector<BlockStart>& blocks, const Cancel& cancel,
                         OnBlock&& on_block) {
    for (;;) {
        const uint64_t bit = inflater.bit_position();
        if (bit >= stop_bit || inflater.output_size() >= cap) return BlockStatus::Done;
        if (cancel.load(std::memory_order_relaxed)) return BlockStatus::Truncated;
        blocks.push_back({bit, offset0 + inflater.output_size()});
        const BlockStatus status = inflater.decode_block();
        if (status != BlockStatus::Done) return status;
        if (!on_block()) return BlockStatus::Done;
    }
}

// Decodes chunk 0 from the stream's start with the window known.
void decode_first_chunk(InflaterPool& pool, const ChunkPlan& plan, Bytes window, size_t cap,
                        const Cancel& cancel, Chunk& c) {
    const auto t = Clock::now();
    c.plain = pool.get<uint8_t>();
    c.plain->start(plan.from_bit, window);
    c.start_bit = plan.from_bit;
    const BlockStatus s =
        decode_until(*c.plain, plan.stop_bit, cap, 0, c.blocks, cancel, [] { return true; });
    c.found = s == BlockStatus::Done || s == BlockStatus::FinalDone;
    c.final = s == BlockStatus::FinalDone;
    c.end_bit = c.plain->bit_position();
    c.decode_seconds += seconds_since(t);
}

// Decodes from a candidate block start with an unknown window; false when the data there does
// not decode (a false candidate, or corrupt data that the calling thread will report).
bool decode_from_candidate(InflaterPool& pool, uint64_t candidate, const ChunkPlan& plan,
                           size_t cap, const Cancel& cancel, Chunk& c) {
    c.blocks.clear();
    c.recycle(pool);
    c.marked = pool.get<uint16_t>();
    Inflater<uint16_t>& m = *c.marked;
    m.start_unknown_window(candidate);
    c.start_bit = candidate;
    // One past the last marker in m's window and output.
    size_t marker_end = kWindowSize;
    size_t scanned = kWindowSize;
    bool switch_now = false;
    BlockStatus s = decode_until(m, plan.stop_bit, cap, 0, c.blocks, cancel, [&] {
        const uint16_t* all = m.all_output();
        const size_t n = m.all_output_size();
        for (size_t i = n; i > scanned; --i)
            if (all[i - 1] >= kMarkerBase) {
                marker_end = i;
                break;
            }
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
        c.plain = pool.get<uint8_t>();
        c.plain->start(m.bit_position(), Bytes(window, kWindowSize));
        const size_t left = cap > m.output_size() ? cap - m.output_size() : 0;
        s = decode_until(*c.plain, plan.stop_bit, left, m.output_size(), c.blocks, cancel,
                         [] { return true; });
        if (s == BlockStatus::Corrupt || s == BlockStatus::Truncated) return false;
        c.end_bit = c.plain->bit_position();
    } else {
        c.end_bit = m.bit_position();
    }
    c.final = s == BlockStatus::FinalDone;
    return true;
}

void decode_chunk(InflaterPool& pool, Bytes data, const ChunkPlan& plan, size_t cap,
                  const Cancel& cancel, Chunk& c) {
    uint64_t from = plan.from_bit;
    for (;;) {
        auto t = Clock::now();
        const auto candidate = find_block_start(data, from, plan.stop_bit, &cancel);
        c.find_seconds += seconds_since(t);
        if (!candidate) break;
        t = Clock::now();
        if (cancel.load(std::memory_order_relaxed)) break;
        const bool ok = decode_from_candidate(pool, *candidate, plan, cap, cancel, c);
        c.decode_seconds += seconds_since(t);
        if (ok) {
            c.found = true;
            return;
        }
        from = *candidate + 1;
    }
    c.recycle(pool);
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

// Replaces the markers of symbols [from, to) by the bytes of `window` (the bytes before the
// chunk); false when one refers to a byte before the start of the stream. Runs of 32 symbols
// without a marker are narrowed in one pass that compilers vectorise; the others go through a
// table of every symbol's byte.
bool resolve(const uint16_t* symbols, size_t from, size_t to, Bytes window, uint8_t* out) {
    const size_t missing = kWindowSize - window.size(); // markers below this: before the stream
    if (missing != 0) {
        uint16_t lowest = UINT16_MAX;
        for (size_t i = from; i < to; ++i)
            lowest =
                std::min<uint16_t>(lowest, symbols[i] >= kMarkerBase ? symbols[i] : UINT16_MAX);
        if (lowest < kMarkerBase + missing) return false;
    }
    std::vector<uint8_t> table(kMarkerBase + kWindowSize);
    for (unsigned v = 0; v < kMarkerBase; ++v)
        table[v] = static_cast<uint8_t>(v);
    std::copy(window.begin(), window.end(), table.begin() + kMarkerBase + missing);
    const uint8_t* t = table.data();
    constexpr size_t kRun = 32;
    size_t i = from;
    for (; i + kRun <= to; i += kRun) {
        const uint16_t* s = symbols + i;
        uint8_t* o = out + (i - from);
        unsigned high = 0;
        for (size_t k = 0; k < kRun; ++k)
            high |= s[k];
        if (high < kMarkerBase) {
            for (size_t k = 0; k < kRun; ++k)
                o[k] = static_cast<uint8_t>(s[k]);
        } else {
            for (size_t k = 0; k < kRun; ++k)
                o[k] = t[s[k]];
        }
    }
    for (; i < to; ++i)
        out[i - from] = t[symbols[i]];
    return true;
}

// A joined chunk on its way to the sink: its markers are replaced and the windows of its
// checkpoints gathered on a worker thread, then the calling thread hands it on in order.
struct Pending {
    std::unique_ptr<Chunk> chunk;
    std::vector<uint8_t> window; // the bytes before the chunk
    uint64_t offset = 0;         // of the chunk's first byte, from the stream's start
    std::vector<BlockStart> picks;
    std::vector<uint8_t> buffer; // the resolved markers at its start (a reused buffer)
    size_t resolved_size = 0;
    uint32_t crc = 0; // of the chunk's bytes, when checksummed
    Bytes resolved() const noexcept { return Bytes(buffer.data(), resolved_size); }
    std::vector<DeflateCheckpoint> checkpoints;
    bool done = false;
    bool too_far_back = false;
    double seconds = 0;
    std::exception_ptr failure;
};

class Driver {
  public:
    Driver(Bytes data, uint64_t start_bit, Bytes start_window, uint64_t base,
           const ParallelInflateOptions& options, InflateSink* sink)
        : data_(data), options_(options), sink_(sink), base_(base), pos_(start_bit),
          window_(start_window.begin(), start_window.end()), pool_(data) {
        if (window_.size() > kWindowSize)
            window_.erase(window_.begin(), window_.end() - static_cast<ptrdiff_t>(kWindowSize));
        if (options_.spacing == 0) options_.spacing = 1;
        options_.threads = std::max(1u, options_.threads);
        if (options_.chunk_bytes == 0) {
            const uint64_t left = data.size() - std::min<uint64_t>(data.size(), start_bit / 8);
            options_.chunk_bytes = static_cast<size_t>(std::clamp<uint64_t>(
                left / (4 * uint64_t{options_.threads}), 256u << 10, 1u << 20));
        }
        options_.chunk_bytes = std::max<size_t>(options_.chunk_bytes, 16);
        next_checkpoint_ =
            options_.first_checkpoint != 0 ? options_.first_checkpoint : options_.spacing;
    }

    Result<ParallelInflateResult, InflateError> run();

  private:
    struct Failure {
        InflateError error;
    };

    void plan_chunks();
    void worker();
    std::unique_ptr<Chunk> take(size_t j);
    void join(std::unique_ptr<Chunk> c);
    void deliver(bool wait_all);
    void redo(const ChunkPlan& plan);
    void emit(uint64_t offset, Bytes bytes);
    void emit_checked(uint64_t offset, Bytes bytes); // also continues the checksum
    [[noreturn]] void fail(InflateError::Kind kind, uint64_t bit, std::string message);

    Bytes data_;
    ParallelInflateOptions options_;
    InflateSink* sink_;
    uint64_t base_;
    uint64_t pos_;                 // where the next confirmed block starts
    std::vector<uint8_t> window_;  // the bytes before pos_ (up to 32 KiB)
    uint64_t produced_ = 0;        // decompressed bytes before pos_
    uint64_t delivered_ = 0;       // decompressed bytes handed to the sink
    uint64_t next_checkpoint_ = 0; // relative to the stream's start
    bool final_ = false;
    ParallelInflateResult result_;
    InflaterPool pool_;

    std::vector<ChunkPlan> plans_;
    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    size_t next_ = 0;     // next chunk to start
    size_t consumed_ = 0; // chunks taken by the calling thread
    size_t lookahead_ = 0;
    bool stop_ = false;
    Cancel cancel_{false};
    std::vector<std::unique_ptr<Chunk>> ready_;
    std::deque<std::unique_ptr<Pending>> pending_; // joined, in order, not yet handed on
    std::deque<Pending*> to_resolve_;
    std::vector<std::vector<uint8_t>> spare_buffers_;
};

void Driver::fail(InflateError::Kind kind, uint64_t bit, std::string message) {
    throw Failure{InflateError{kind, bit, std::move(message)}};
}

void Driver::emit_checked(uint64_t offset, Bytes bytes) {
    if (options_.crc32_update != nullptr && !bytes.empty())
        result_.crc32 = options_.crc32_update(result_.crc32, bytes.data(), bytes.size());
    emit(offset, bytes);
}

void Driver::emit(uint64_t offset, Bytes bytes) {
    if (sink_ == nullptr || bytes.empty()) return;
    const auto t = Clock::now();
    const bool go_on = sink_->write(base_ + offset, bytes);
    result_.stats.sink_seconds += seconds_since(t);
    if (!go_on) fail(InflateError::Kind::Stopped, pos_, "stopped by the reader of the output");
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
        Pending* p = nullptr;
        size_t j = 0;
        {
            std::unique_lock lock(mu_);
            work_cv_.wait(lock, [&] {
                return stop_ || !to_resolve_.empty() ||
                       (next_ < plans_.size() && next_ < consumed_ + lookahead_);
            });
            if (stop_) return;
            if (!to_resolve_.empty()) {
                p = to_resolve_.front();
                to_resolve_.pop_front();
            } else {
                j = next_++;
            }
        }
        if (p != nullptr) {
            try {
                const auto t = Clock::now();
                const Chunk& c = *p->chunk;
                // Grown only: a reused buffer keeps its pages, so that they are not faulted in
                // and cleared again for every chunk.
                if (p->buffer.size() < c.marked_size()) {
                    p->buffer.reserve(c.marked_size());
                    advise_huge_pages(p->buffer.data(), p->buffer.capacity());
                    p->buffer.resize(c.marked_size());
                }
                p->resolved_size = c.marked_size();
                if (c.marked)
                    p->too_far_back = !resolve(c.marked->output(), 0, c.marked_size(), p->window,
                                               p->buffer.data());
                const Bytes plain = c.plain_bytes();
                if (options_.crc32_update != nullptr) {
                    // Never called with no bytes: zlib's crc32 takes a null pointer as a
                    // request for the initial value.
                    if (p->resolved_size != 0)
                        p->crc = options_.crc32_update(0, p->buffer.data(), p->resolved_size);
                    if (!plain.empty())
                        p->crc = options_.crc32_update(p->crc, plain.data(), plain.size());
                }
                for (const BlockStart& b : p->picks)
                    p->checkpoints.push_back({b.bit, 0,
                                              tail_of({Bytes(p->window), p->resolved(), plain},
                                                      p->window.size() + b.offset, kWindowSize)});
                p->seconds = seconds_since(t);
            } catch (...) {
                p->failure = std::current_exception();
            }
            {
                std::lock_guard lock(mu_);
                p->done = true;
            }
            done_cv_.notify_all();
            continue;
        }
        auto c = std::make_unique<Chunk>();
        try {
            if (j == 0)
                decode_first_chunk(pool_, plans_[0], window_, options_.max_chunk_output, cancel_,
                                   *c);
            else
                decode_chunk(pool_, data_, plans_[j], options_.max_chunk_output, cancel_, *c);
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
    for (const auto& p : pending_)
        held += p->chunk->output_size();
    result_.stats.peak_buffered_bytes = std::max(result_.stats.peak_buffered_bytes, held);
    auto c = std::move(ready_[j]);
    consumed_ = j + 1;
    lock.unlock();
    work_cv_.notify_all();
    if (c->failure) std::rethrow_exception(c->failure);
    return c;
}

// Takes on chunk c, which starts where the confirmed data ends: works out the window after it
// (resolving only the markers that fall in it) and which of its blocks become checkpoints, and
// leaves the rest to a worker.
void Driver::join(std::unique_ptr<Chunk> c) {
    const auto t = Clock::now();
    auto p = std::make_unique<Pending>();
    {
        std::lock_guard lock(mu_);
        if (!spare_buffers_.empty()) {
            p->buffer = std::move(spare_buffers_.back());
            spare_buffers_.pop_back();
        }
    }
    p->window = window_;
    p->offset = produced_;
    for (const BlockStart& b : c->blocks) {
        if (produced_ + b.offset < next_checkpoint_) continue;
        p->picks.push_back(b);
        next_checkpoint_ = produced_ + b.offset + options_.spacing;
    }
    const Bytes plain = c->plain_bytes();
    const size_t marked = c->marked_size();
    const size_t from_marked = std::min(marked, kWindowSize - std::min(plain.size(), kWindowSize));
    std::vector<uint8_t> tail(from_marked);
    if (from_marked != 0 &&
        !resolve(c->marked->output(), marked - from_marked, marked, window_, tail.data()))
        fail(InflateError::Kind::Corrupt, c->start_bit, "invalid distance too far back");
    window_ = tail_of({Bytes(window_), Bytes(tail), plain},
                      window_.size() + from_marked + plain.size(), kWindowSize);
    produced_ += marked + plain.size();
    pos_ = c->end_bit;
    final_ = c->final;
    result_.stats.marker_symbols += marked;
    ++result_.stats.chunks_joined;
    result_.stats.resolve_seconds += seconds_since(t);
    p->chunk = std::move(c);
    {
        std::lock_guard lock(mu_);
        to_resolve_.push_back(p.get());
        pending_.push_back(std::move(p));
    }
    work_cv_.notify_one();
}

// Hands on the joined chunks whose markers are resolved, in order: all of them when wait_all,
// otherwise those done and, beyond a few held, the oldest.
void Driver::deliver(bool wait_all) {
    const size_t keep = std::max<size_t>(2, options_.threads / 2);
    for (;;) {
        std::unique_ptr<Pending> p;
        {
            std::unique_lock lock(mu_);
            if (pending_.empty()) return;
            if (!pending_.front()->done) {
                if (!wait_all && pending_.size() <= keep) return;
                done_cv_.wait(lock, [&] { return pending_.front()->done; });
            }
            p = std::move(pending_.front());
            pending_.pop_front();
        }
        if (p->failure) std::rethrow_exception(p->failure);
        if (p->too_far_back)
            fail(InflateError::Kind::Corrupt, p->chunk->start_bit, "invalid distance too far back");
        result_.stats.resolve_seconds += p->seconds;
        for (size_t i = 0; i < p->checkpoints.size(); ++i) {
            p->checkpoints[i].decompressed_offset = base_ + p->offset + p->picks[i].offset;
            result_.checkpoints.push_back(std::move(p->checkpoints[i]));
        }
        emit(p->offset, p->resolved());
        emit(p->offset + p->resolved_size, p->chunk->plain_bytes());
        if (options_.crc32_update != nullptr)
            result_.crc32 = crc32_combine(result_.crc32, p->crc, p->chunk->output_size());
        delivered_ = p->offset + p->chunk->output_size();
        p->chunk->recycle(pool_);
        std::lock_guard lock(mu_);
        spare_buffers_.push_back(std::move(p->buffer));
    }
}

// Decodes on the calling thread from the confirmed position to the chunk's stop.
void Driver::redo(const ChunkPlan& plan) {
    deliver(true);
    const auto t = Clock::now();
    double handing_on = 0;
    Inflater<uint8_t> in(data_);
    in.start(pos_, window_);
    uint64_t flushed = 0; // output of `in` already handed on
    for (;;) {
        const uint64_t bit = in.bit_position();
        if (bit >= plan.stop_bit) break;
        const uint64_t offset = produced_ + flushed + in.output_size();
        if (offset >= next_checkpoint_ && offset > 0) {
            const size_t w = std::min(in.all_output_size(), kWindowSize);
            const uint8_t* end = in.all_output() + in.all_output_size();
            result_.checkpoints.push_back(
                {bit, base_ + offset, std::vector<uint8_t>(end - w, end)});
            next_checkpoint_ = offset + options_.spacing;
        }
        const BlockStatus s = in.decode_block();
        if (s == BlockStatus::Corrupt || s == BlockStatus::Truncated)
            fail(s == BlockStatus::Corrupt ? InflateError::Kind::Corrupt
                                           : InflateError::Kind::Truncated,
                 in.error_bit(), in.error_message());
        if (in.output_size() >= kSequentialPiece || s == BlockStatus::FinalDone) {
            const auto ts = Clock::now();
            emit_checked(produced_ + flushed, Bytes(in.output(), in.output_size()));
            handing_on += seconds_since(ts);
            flushed += in.output_size();
            in.drop_output();
        }
        if (s == BlockStatus::FinalDone) {
            final_ = true;
            break;
        }
    }
    emit_checked(produced_ + flushed, Bytes(in.output(), in.output_size()));
    flushed += in.output_size();
    const size_t keep = std::min(in.all_output_size(), kWindowSize);
    window_.assign(in.all_output() + in.all_output_size() - keep,
                   in.all_output() + in.all_output_size());
    produced_ += flushed;
    delivered_ = produced_;
    pos_ = in.bit_position();
    result_.stats.sequential_seconds += seconds_since(t) - handing_on;
}

Result<ParallelInflateResult, InflateError> Driver::run() {
    try {
        if (options_.threads > 1) plan_chunks();
        if (plans_.size() > 1) {
            // The first stretch on this thread alone: a short stream (one of many small gzip
            // members) ends before threads and their buffers are worth setting up.
            redo({pos_, std::min(plans_[0].stop_bit, pos_ + kFirstStretchBits)});
            plans_[0].from_bit = pos_;
        }
        if (final_) {
            // The stream ended in that first stretch.
        } else if (plans_.size() <= 1) { // one thread, or data that makes one chunk
            redo({pos_, UINT64_MAX});
        } else {
            ready_.resize(plans_.size());
            lookahead_ = size_t{options_.threads} + 2;
            std::vector<std::thread> workers;
            struct Joiner {
                Driver& d;
                std::vector<std::thread>& w;
                ~Joiner() {
                    {
                        std::lock_guard lock(d.mu_);
                        d.stop_ = true;
                        d.cancel_.store(true, std::memory_order_relaxed);
                    }
                    d.work_cv_.notify_all();
                    for (auto& t : w)
                        t.join();
                }
            } joiner{*this, workers};
            for (unsigned i = 0; i < options_.threads; ++i)
                workers.emplace_back([this] { worker(); });
            for (size_t j = 0; j < plans_.size() && !final_; ++j) {
                std::unique_ptr<Chunk> c = take(j);
                const ChunkPlan& plan = plans_[j];
                result_.stats.find_seconds += c->find_seconds;
                result_.stats.decode_seconds += c->decode_seconds;
                if (plan.stop_bit <= pos_) { // passed already
                    c->recycle(pool_);
                    continue;
                }
                if (c->found && comparable_block_start(data_, c->start_bit) ==
                                    comparable_block_start(data_, pos_)) {
                    join(std::move(c));
                } else {
                    ++result_.stats.chunks_redone;
                    c->recycle(pool_);
                    redo(plan);
                }
                // Past the final block nothing more is needed: the workers drop the chunks
                // they decode, and only the markers of those joined are still resolved.
                if (final_) cancel_.store(true, std::memory_order_relaxed);
                deliver(false);
            }
            // The last chunk stopped early at its output bound.
            if (!final_) redo({pos_, UINT64_MAX});
            deliver(true);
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
