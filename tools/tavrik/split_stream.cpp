#include "tavrik/split_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <vector>

#include "tavrik/errors.h"
#include "tavrik/record_ends.h"

namespace tavrik::cli {

namespace {

constexpr size_t read_bytes = size_t{1} << 20;

// The bytes of the input from the first one still needed to the last one read, addressed by
// their offset in the input.
class InputWindow {
  public:
    explicit InputWindow(const ReadSome& read) : read_(read) {}

    uint64_t end() const { return base_ + data_.size(); }
    const char* at(uint64_t offset) const { return data_.data() + (offset - base_); }

    // Bytes before offset are no longer needed.
    void release(uint64_t offset) { keep_from_ = offset; }

    // Reads more; false at the end of the input.
    bool fill() {
        if (ended_) return false;
        if (keep_from_ > base_) {
            data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(keep_from_ - base_));
            base_ = keep_from_;
        }
        const size_t old = data_.size();
        data_.resize(old + read_bytes);
        const size_t got = read_(data_.data() + old, read_bytes);
        data_.resize(old + got);
        if (got == 0) ended_ = true;
        return got > 0;
    }

  private:
    const ReadSome& read_;
    std::vector<char> data_;
    uint64_t base_ = 0, keep_from_ = 0;
    bool ended_ = false;
};

class Splitter {
  public:
    Splitter(const ReadSome& read, const std::string& input, const RecordRule& rule,
             const StreamSplit& how, PieceNames& names, PieceOutput& out)
        : window_(read), input_(input), how_(how), names_(names), out_(out) {
        if (how.unit != PieceUnit::bytes || how.header_records > 0) ends_.emplace(rule);
    }

    void run() {
        read_header();
        if (finished_) return; // the input ended within the header: no records, no pieces
        switch (how_.unit) {
        case PieceUnit::bytes:
            by_bytes();
            break;
        case PieceUnit::records:
            by_records();
            break;
        case PieceUnit::record_bytes:
            by_record_bytes();
            break;
        }
        close_piece();
    }

  private:
    // Writes bytes [written_, to) to the current piece, starting it (with the header) if need be.
    void emit_to(uint64_t to) {
        if (to <= written_) return;
        if (!open_) {
            out_.begin(names_.next());
            if (!header_.empty()) out_.write(header_.data(), header_.size());
            open_ = true;
        }
        out_.write(window_.at(written_), static_cast<size_t>(to - written_));
        written_ = to;
    }
    void close_piece() {
        if (!open_) return;
        out_.end();
        open_ = false;
    }
    void cut_at(uint64_t offset) {
        emit_to(offset);
        close_piece();
    }

    // Feeds the record reader bytes [fed_, fed_ + len); returns the ends found and the last.
    size_t feed(size_t len, size_t most, uint64_t& last) {
        size_t found = 0;
        fed_ += ends_->feed(window_.at(fed_), len, most, found, last);
        return found;
    }

    // The data ended: a pending record end, if any; an unterminated quoted field ends the tool.
    std::optional<uint64_t> finish_records() {
        if (finished_) return std::nullopt;
        finished_ = true;
        std::string error;
        const std::optional<uint64_t> end = ends_->finish(error);
        if (!error.empty()) work_error("cannot split " + input_ + ": " + error);
        return end;
    }

    void read_header() {
        if (how_.header_records == 0) return;
        uint64_t found = 0, last = 0;
        while (found < how_.header_records) {
            if (fed_ == window_.end() && !window_.fill()) {
                if (const std::optional<uint64_t> end = finish_records()) last = *end, ++found;
                if (found < how_.header_records) last = fed_; // all of it is the header
                break;
            }
            found += feed(static_cast<size_t>(window_.end() - fed_),
                          static_cast<size_t>(how_.header_records - found), last);
        }
        header_.assign(window_.at(0), static_cast<size_t>(last));
        written_ = last;
        if (how_.unit == PieceUnit::bytes) fed_ = last;
        window_.release(written_);
    }

    void by_bytes() {
        uint64_t in_piece = 0;
        for (;;) {
            if (written_ == window_.end()) {
                window_.release(written_);
                if (!window_.fill()) return;
            }
            const uint64_t take = std::min(window_.end() - written_, how_.amount - in_piece);
            emit_to(written_ + take);
            in_piece += take;
            if (in_piece == how_.amount) {
                close_piece();
                in_piece = 0;
            }
        }
    }

    void by_records() {
        uint64_t in_piece = 0, last = 0;
        for (;;) {
            if (fed_ == window_.end()) {
                emit_to(fed_);
                window_.release(written_);
                if (!window_.fill()) break;
            }
            in_piece += feed(static_cast<size_t>(window_.end() - fed_),
                             static_cast<size_t>(how_.amount - in_piece), last);
            if (in_piece == how_.amount) {
                cut_at(last);
                in_piece = 0;
            }
        }
        finish_records(); // a pending end changes nothing: the rest is the last piece
        emit_to(fed_);
    }

    // Pieces of whole records, as many as fit in `amount` bytes; a longer record alone.
    void by_record_bytes() {
        uint64_t start = written_, best = 0, beyond = 0, last = 0;
        bool ended = false;
        for (;;) {
            const uint64_t limit = start + how_.amount;
            if (beyond != 0 || (ended && fed_ > limit)) {
                // The last end that fits, or else the record that does not fit ends the piece.
                const uint64_t cut = best != 0 ? best : beyond != 0 ? beyond : fed_;
                cut_at(cut);
                start = cut;
                best = 0;
                if (beyond == cut) beyond = 0;
                if (beyond != 0 && beyond <= start + how_.amount) best = beyond, beyond = 0;
                continue;
            }
            if (ended) break;
            if (fed_ == window_.end()) {
                // A record longer than a piece goes out as it comes.
                if (best == 0 && fed_ > limit) emit_to(fed_);
                window_.release(written_);
                if (!window_.fill()) {
                    ended = true;
                    if (const std::optional<uint64_t> end = finish_records())
                        (*end <= limit ? best : beyond) = *end;
                }
                continue;
            }
            const uint64_t avail = window_.end() - fed_;
            if (fed_ < limit) {
                // Bytes up to the last end that fits belong to this piece whatever follows:
                // written now, they leave the window, and the piece goes out in reads' sizes.
                if (feed(static_cast<size_t>(std::min(avail, limit - fed_)), SIZE_MAX, last) > 0)
                    emit_to(best = last);
            } else if (feed(static_cast<size_t>(avail), 1, last) > 0) {
                (last <= limit ? best : beyond) = last;
            }
        }
        emit_to(fed_);
    }

    InputWindow window_;
    const std::string& input_;
    StreamSplit how_;
    PieceNames& names_;
    PieceOutput& out_;
    std::optional<RecordEnds> ends_;
    std::string header_;
    uint64_t fed_ = 0;     // bytes given to the record reader
    uint64_t written_ = 0; // bytes written to pieces (the header counted)
    bool open_ = false;
    bool finished_ = false; // the record reader has seen the end of the input
};

} // namespace

ReadSome read_descriptor(int fd, const std::string& input) {
    return [fd, input](char* buffer, size_t capacity) -> size_t {
        for (;;) {
            const ssize_t r = ::read(fd, buffer, capacity);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) work_error("cannot read " + input + ": " + std::strerror(errno));
            return static_cast<size_t>(r);
        }
    };
}

void split_stream(const ReadSome& read, const std::string& input, const RecordRule& rule,
                  const StreamSplit& how, PieceNames& names, PieceOutput& out) {
    Splitter(read, input, rule, how, names, out).run();
}

} // namespace tavrik::cli
