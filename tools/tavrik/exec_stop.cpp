// How exec stops: a failed job or a failure of the tool, the stop signals it passes on, the stop
// sequence (--termseq) and --timeout, and the last resort of waiting for every command.
#include "tavrik/exec_scheduler_parts.h"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrik::cli::exec_detail {

namespace {

// True once pid has ended (it is left to be reaped).
bool has_exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

} // namespace

int StopSequence::take_signal() {
    if (signals_.received() == seen_) return 0;
    signals_.drain();
    seen_ = signals_.received();
    const int sig = signals_.last();
    if (signal_ == 0) {
        signal_ = sig;
        unsigned total = 0;
        for (const StopStep& s : req_.stop_sequence)
            total += s.wait_ms;
        output_deadline_ = Clock::now() + std::chrono::milliseconds(total);
    }
    return sig;
}

void StopSequence::begin(Child& c, int sig) const {
    c.input.reset();
    ::kill(-c.pid, sig);
    if (c.stopping) return;
    c.stopping = true;
    c.stop_step = 1;
    c.next_stop =
        Clock::now() +
        std::chrono::milliseconds(req_.stop_sequence.empty() ? 0 : req_.stop_sequence[0].wait_ms);
}

void StopSequence::advance(Child& c, Clock::time_point now) const {
    const std::vector<StopStep>& steps = req_.stop_sequence;
    if (!c.stopping && c.deadline && now >= *c.deadline && !has_exited(c.pid)) {
        // Decided once: from here the job has timed out for its status, its log line and its
        // message, however it ends.
        c.timed_out = true;
        begin(c, steps.empty() ? SIGTERM : steps[0].signal);
    }
    while (c.stopping && c.stop_step < steps.size() && now >= c.next_stop) {
        const StopStep& step = steps[c.stop_step++];
        ::kill(-c.pid, step.signal);
        c.next_stop = now + std::chrono::milliseconds(step.wait_ms);
    }
}

std::optional<Clock::time_point> StopSequence::next_due(const Child& c) const {
    if (c.stopping)
        return c.stop_step < req_.stop_sequence.size() ? std::optional(c.next_stop) : std::nullopt;
    return c.deadline;
}

void Scheduler::tool_failed(const std::string& message) {
    tool_failed_ = true;
    report(message);
}

void Scheduler::job_failed(const std::string& message) {
    ++failed_jobs_;
    report(message);
}

void Scheduler::output_lost(const std::string& message, bool stop_commands) {
    if (message.empty())
        tool_failed_ = true;
    else
        tool_failed(message);
    if (stop_commands) stop_running(SIGTERM);
}

// Says what failed; starts nothing more under --halt-on-error or --fail-fast.
void Scheduler::report(const std::string& message) {
    progress_.clear();
    std::fprintf(stderr, "tavrik: %s\n", message.c_str());
    if (req_.fail_fast) stop_running(SIGTERM);
    if (req_.halt_on_error) stopping_ = true;
}

// Starts nothing more and stops every running command, beginning with sig.
void Scheduler::stop_running(int sig) {
    stopping_ = true;
    for (auto& c : active_)
        stop_.begin(*c, sig);
}

void Scheduler::advance_stops() {
    const auto now = Clock::now();
    for (auto& c : active_)
        stop_.advance(*c, now);
}

// Every signal received is passed on, a second one too.
void Scheduler::serve_signals() {
    if (const int sig = stop_.take_signal(); sig != 0) stop_running(sig);
}

// Asked while our output is full: serves signals and the stop sequences meanwhile, and gives up
// once a stop signal's sequence has run its course.
bool Scheduler::keep_writing() {
    serve_signals();
    advance_stops();
    return !stop_.output_given_up();
}

// Why the run failed, or empty when it did not (or when we stopped it).
std::string Scheduler::failure_of(const Child& c, int status) const {
    const std::string name = "'" + req_.command[0] + "'";
    if (c.timed_out) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", req_.timeout_seconds);
        return describe(c) + ": " + name + " timed out after " + seconds + " s";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return describe(c) + ": " + name + " exited with status " +
               std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status) && !c.stopping)
        return describe(c) + ": " + name + " was killed by signal " +
               std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return {};
}

// The last resort when the loop itself fails: no command is left running unseen. Closing their
// inputs lets them end; they are waited for.
void Scheduler::wait_for_all() {
    for (auto& c : active_)
        c->input.reset();
    for (auto& c : active_) {
        int status = 0;
        while (::waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    active_.clear();
}

} // namespace tavrik::cli::exec_detail
