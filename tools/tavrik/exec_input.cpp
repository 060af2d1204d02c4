// exec's input side: each command's bytes through its pipe (a pipe's worth at a time, refilled
// once about half has been read), or a file or FIFO named by {}.
#include "tavrik/exec_scheduler_parts.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tavrik/errors.h"

namespace tavrik::cli::exec_detail {

namespace {

UniqueFd create_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        const int err = errno;
        system_error("cannot create " + path + ": " + os_error(err), err);
    }
    return fd;
}

} // namespace

void InputFeeder::prepare(Child& c) {
    switch (req_.input_mode) {
    case InputMode::standard_input:
        return;
    case InputMode::cat: {
        c.input_path = InputPath(false);
        UniqueFd file = create_file(c.input_path.path());
        JobInput copy = c.feed;
        for (;;) {
            const BytePump::Outcome outcome = copy.pump(file.get());
            if (outcome == BytePump::Outcome::done) break;
            if (outcome == BytePump::Outcome::source_ended)
                system_error(describe(c) + ": the file ended early", 0);
            system_error("writing " + c.input_path.path() + ": " + os_error(copy.error()),
                         copy.error());
        }
        fed_ += copy.sent();
        return;
    }
    case InputMode::fifo:
        c.input_path = InputPath(true);
        // Read and write: the open does not wait for the command to open the other end.
        c.input = UniqueFd(::open(c.input_path.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!c.input) {
            const int err = errno;
            system_error("cannot open " + c.input_path.path() + ": " + os_error(err), err);
        }
        ::fcntl(c.input.get(), F_SETPIPE_SZ, 1 << 20);
        return;
    }
}

// Sends as much input as the pipe takes without blocking; closes the pipe once all is through or
// the command has stopped reading.
void InputFeeder::feed(Child& c) {
    const uint64_t before = c.feed.sent();
    // At most a pipe's worth at a time: a command that reads as fast as it is fed must not keep
    // the loop from the others.
    const BytePump::Outcome outcome = c.feed.pump(c.input.get(), c.pacer.pipe_bytes());
    fed_ += c.feed.sent() - before;
    switch (outcome) {
    case BytePump::Outcome::output_full:
        c.refill = c.pacer.after_fill(Clock::now(), c.feed.sent() - before);
        return;
    case BytePump::Outcome::done:
        if (req_.input_mode == InputMode::fifo) {
            // Closing now would throw away what the command has not read yet.
            c.draining = true;
            check_drained(c);
            return;
        }
        break;
    case BytePump::Outcome::output_closed: // the command stopped reading: its own business
    case BytePump::Outcome::interrupted:
        break;
    case BytePump::Outcome::source_ended:
        events_.job_failed(describe(c) + ": the file ended early");
        break;
    case BytePump::Outcome::failed:
        events_.job_failed(describe(c) + ": " + os_error(c.feed.error()));
        break;
    }
    c.input.reset();
}

// --fifo: once the command has read everything, our end closes and it sees the end of its input.
void InputFeeder::check_drained(Child& c) {
    int queued = 0;
    if (::ioctl(c.input.get(), FIONREAD, &queued) == 0 && queued > 0) return;
    c.draining = false;
    c.input.reset();
}

int InputFeeder::writable_fd(const Child& c) const {
    return c.input && !c.draining && !c.refill ? c.input.get() : -1;
}

std::optional<Clock::time_point> InputFeeder::refill_time(const Child& c) const {
    if (c.input && !c.draining) return c.refill;
    return std::nullopt;
}

void InputFeeder::after_wait(std::vector<std::unique_ptr<Child>>& active) {
    const auto now = Clock::now();
    for (auto& c : active) {
        if (c->input && c->refill && *c->refill <= now) { // the wait is over: top it up
            c->refill.reset();
            feed(*c);
        }
        if (c->draining) check_drained(*c);
    }
}

} // namespace tavrik::cli::exec_detail
