// How exec stops: a failed job or a failure of the tool, the stop signals it passes on, the stop
// sequence (--termseq) and --timeout, and the last resort of waiting for every command.
#include "tavrik/exec_scheduler_parts.h"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrik::cli::exec_detail {

// The tool itself failed.
void Scheduler::fail(const std::string& message) {
    tool_failed_ = true;
    report(message);
}

// A job failed for good.
void Scheduler::job_failed(const std::string& message) {
    ++failed_jobs_;
    report(message);
}

// Says what failed; starts nothing more under --halt-on-error or --fail-fast.
void Scheduler::report(const std::string& message) {
    progress_.clear();
    std::fprintf(stderr, "tavrik: %s\n", message.c_str());
    if (req_.fail_fast) stop_running(SIGTERM);
    if (req_.halt_on_error) stopping_ = true;
}

// Sends sig to c's process group and starts its stop sequence, unless one runs already.
void Scheduler::begin_stop(Child& c, int sig) {
    c.input.reset();
    ::kill(-c.pid, sig);
    if (c.stopping) return;
    c.stopping = true;
    c.stop_step = 1;
    c.next_stop =
        Clock::now() +
        std::chrono::milliseconds(req_.stop_sequence.empty() ? 0 : req_.stop_sequence[0].wait_ms);
}

// Starts nothing more and stops every running command, beginning with sig.
void Scheduler::stop_running(int sig) {
    stopping_ = true;
    for (auto& c : active_)
        begin_stop(*c, sig);
}

// True once pid has ended (it is left to be reaped).
static bool has_exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Sends the steps of the stop sequences that are due.
void Scheduler::advance_stops() {
    const auto now = Clock::now();
    for (auto& c : active_) {
        if (!c->stopping && c->deadline && now >= *c->deadline && !has_exited(c->pid)) {
            // Decided once: from here the job has timed out for its status, its log line and
            // its message, however it ends.
            c->timed_out = true;
            begin_stop(*c, req_.stop_sequence.empty() ? SIGTERM : req_.stop_sequence[0].signal);
        }
        while (c->stopping && c->stop_step < req_.stop_sequence.size() && now >= c->next_stop) {
            const StopStep& step = req_.stop_sequence[c->stop_step++];
            ::kill(-c->pid, step.signal);
            c->next_stop = now + std::chrono::milliseconds(step.wait_ms);
        }
    }
}

void Scheduler::serve_signals() {
    if (signals_.received() == signals_seen_) return;
    signals_.drain();
    signals_seen_ = signals_.received();
    const int sig = signals_.last();
    if (signal_ == 0) {
        signal_ = sig;
        unsigned total = 0;
        for (const StopStep& s : req_.stop_sequence)
            total += s.wait_ms;
        output_deadline_ = Clock::now() + std::chrono::milliseconds(total);
    }
    // Every signal received is passed on, a second one too.
    stop_running(sig);
}

// Asked while our output is full: serves signals and the stop sequences meanwhile, and gives up
// once a stop signal's sequence has run its course.
bool Scheduler::keep_writing() {
    serve_signals();
    advance_stops();
    return !(output_deadline_ && Clock::now() >= *output_deadline_);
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
    if (joblog_ != nullptr) std::fclose(joblog_);
    joblog_ = nullptr;
}

} // namespace tavrik::cli::exec_detail
