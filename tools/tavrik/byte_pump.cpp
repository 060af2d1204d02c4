#include "tavrik/byte_pump.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace tavrik::cli {

namespace {

constexpr size_t block_bytes = size_t{1} << 20; // largest single kernel transfer
constexpr size_t copy_bytes = size_t{1} << 16;  // buffer of the pread/write fallback

// Waits until fd is writable, at most 100 ms at a time when someone asks whether to go on.
bool wait_writable(int fd, bool bounded) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, bounded ? 100 : -1) >= 0 || errno == EINTR;
}

} // namespace

ssize_t BytePump::copy_some(int to, uint64_t end) {
    if (buffer_.empty()) buffer_.resize(copy_bytes);
    if (written_ == buffered_) {
        // The buffer is drained, so the next byte to write is at position_.
        const auto want = static_cast<size_t>(std::min<uint64_t>(copy_bytes, end - position_));
        const ssize_t r = ::pread(from_, buffer_.data(), want, static_cast<off_t>(position_));
        if (r <= 0) return r;
        buffered_ = static_cast<size_t>(r);
        written_ = 0;
    }
    const ssize_t w = ::write(to, buffer_.data() + written_, buffered_ - written_);
    if (w > 0) written_ += static_cast<size_t>(w);
    return w;
}

ssize_t BytePump::move_some(int to, uint64_t end) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(block_bytes, end - position_));
    switch (method_) {
    case Method::splice: {
        auto offset = static_cast<loff_t>(position_);
        return ::splice(from_, &offset, to, nullptr, want, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    }
    case Method::sendfile: {
        auto offset = static_cast<off_t>(position_);
        return ::sendfile(to, from_, &offset, want);
    }
    case Method::copy:
        break;
    }
    return copy_some(to, end);
}

BytePump::Outcome BytePump::pump(int to, bool wait_for_output, const KeepWaiting& keep_waiting,
                                 uint64_t most) {
    const uint64_t end = end_ - position_ > most ? position_ + most : end_;
    while (position_ < end) {
        const ssize_t n = move_some(to, end);
        if (n > 0) {
            position_ += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) return Outcome::source_ended;
        const int err = errno;
        if (err == EINTR) {
            if (keep_waiting && !keep_waiting()) return Outcome::interrupted;
            continue;
        }
        if (err == EAGAIN) {
            if (!wait_for_output) return Outcome::output_full;
            if (keep_waiting && !keep_waiting()) return Outcome::interrupted;
            if (wait_writable(to, static_cast<bool>(keep_waiting))) continue;
            error_ = errno;
            return Outcome::failed;
        }
        // splice needs a pipe on one side and sendfile does not take every output: fall back
        // one step at a time.
        if ((err == EINVAL || err == ENOSYS) && method_ != Method::copy) {
            method_ = method_ == Method::splice ? Method::sendfile : Method::copy;
            continue;
        }
        if (err == EPIPE) return Outcome::output_closed;
        error_ = err;
        return Outcome::failed;
    }
    return position_ == end_ ? Outcome::done : Outcome::output_full;
}

} // namespace tavrik::cli
