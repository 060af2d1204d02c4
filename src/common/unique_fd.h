// Move-only owner of a file descriptor; -1 means nothing is held. Close errors are ignored.
#pragma once

#include <utility>

#include "common/syscalls.h"

namespace tavrik {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    // The source is left at -1, so exactly one object closes the descriptor.
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        // Without this test, self-assignment would close the descriptor and lose it.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes at most once: the field becomes -1 whatever close returned, so a second call or the
    // destructor does nothing.
    void reset() noexcept {
        if (fd_ >= 0) (void)sys::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

} // namespace tavrik
