/*
 * Turns stop signals into a count and bytes on a pipe. A poll loop waits on wake_fd, and calling
 * drain before received means a later signal leaves a new byte to wake it. The pipe and counters
 * are globals because a handler gets no object, so only one StopSignals may live at a time.
 */
#include "tavrik/stop_signals.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "tavrik/errors.h"

namespace tavrik::cli {

namespace {

int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t last_signal = 0;
volatile sig_atomic_t signal_count = 0;

extern "C" void on_stop_signal(int sig) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    last_signal = sig;
    signal_count = signal_count + 1;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t w = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// Only interrupts a blocked write to our output (see OutputTimer).
extern "C" void on_alarm(int) {}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

StopSignals::StopSignals() {
    // Nonblocking, so that a full pipe cannot stall the handler and drain ends once the pipe is
    // empty.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        work_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    signal_count = 0;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : stop_signals) {
        struct sigaction old {};
        ::sigaction(s, &sa, &old);
        if (old.sa_handler == SIG_IGN) ::sigaction(s, &old, nullptr);
    }
    sa.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &sa, nullptr);
}

StopSignals::~StopSignals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int s : stop_signals) {
        struct sigaction old {};
        ::sigaction(s, nullptr, &old);
        // A signal the constructor left ignored does not have our handler, so it stays ignored.
        if (old.sa_handler == on_stop_signal) ::sigaction(s, &sa, nullptr);
    }
    ::sigaction(SIGALRM, &sa, nullptr);
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
}

int StopSignals::wake_fd() const {
    return signal_pipe[0];
}

void StopSignals::drain() const {
    char buf[64];
    while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
}

sig_atomic_t StopSignals::received() const {
    return signal_count;
}

int StopSignals::last() const {
    return last_signal;
}

void OutputTimer::set(long usec) {
    itimerval t{};
    // The interval repeats the alarm, so one that lands just before a write blocks is followed by
    // another; zero in both fields stops the timer.
    t.it_interval.tv_usec = usec;
    t.it_value.tv_usec = usec;
    ::setitimer(ITIMER_REAL, &t, nullptr);
}

} // namespace tavrik::cli
