// exec's scheduler: the event loop that starts jobs while slots are free, feeds their inputs,
// waits for output, exits, signals and due stop steps, and reaps the commands that ended.
#include "tavrik/exec_scheduler_parts.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tavrik/errors.h"

namespace tavrik::cli {

std::vector<StopStep> default_stop_sequence() {
    return {{SIGTERM, 200}, {SIGTERM, 100}, {SIGTERM, 50}, {SIGKILL, 25}};
}

namespace exec_detail {

std::string describe(const Job& job) {
    return "job " + std::to_string(job.index + 1) + " (partition " + std::to_string(job.index) +
           ", bytes " + std::to_string(job.range.start) + "-" + std::to_string(job.range.end) + ")";
}

bool Scheduler::all_done() const {
    const bool more = !stopping_ && (!source_.finished() || next_ || !retries_.empty());
    return active_.empty() && !more;
}

// Waits until something needs doing: a signal, input from the stream, room in a command's input,
// output from one, an exit, or a due step of a stop sequence or a timeout.
void Scheduler::wait_for_events() {
    fds_.clear();
    ready_.clear();
    auto watch = [&](int fd, short events, Ready::Kind kind, Child* c) {
        fds_.push_back({fd, events, 0});
        ready_.push_back({kind, c});
    };
    watch(stop_.wake_fd(), POLLIN, Ready::wake, nullptr);
    const bool more = !stopping_ && !source_.finished() && !next_;
    if (const int input = more ? source_.input_fd() : -1; input >= 0)
        watch(input, POLLIN, Ready::source, nullptr);
    bool polling = false;
    std::optional<Clock::time_point> due;
    auto due_at = [&](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
    for (auto& c : active_) {
        if (const int fd = input_.writable_fd(*c); fd >= 0)
            watch(fd, POLLOUT, Ready::input, c.get());
        if (const auto t = input_.refill_time(*c)) due_at(*t);
        if (input_.polls(*c)) polling = true;
        if (req_.line_buffer && c->output) watch(c->output.get(), POLLIN, Ready::output, c.get());
        if (c->pidfd)
            watch(c->pidfd.get(), POLLIN, Ready::exit, c.get());
        else
            polling = true;
        if (const auto t = stop_.next_due(*c)) due_at(*t);
    }
    // Without pidfds an exit wakes nothing, so look for exits a few times a second.
    using std::chrono::nanoseconds;
    std::optional<nanoseconds> timeout;
    if (polling || progress_.active()) timeout = std::chrono::milliseconds(polling ? 20 : 200);
    if (due) {
        const nanoseconds wait =
            std::clamp<nanoseconds>(*due - Clock::now(), nanoseconds(0), std::chrono::seconds(1));
        timeout = timeout ? std::min(*timeout, wait) : wait;
    }
    // Refills are due within microseconds: ppoll waits to the nanosecond (poll only to the ms).
    timespec ts{};
    if (timeout) {
        ts.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(timeout->count() % 1'000'000'000);
    }
    if (::ppoll(fds_.data(), fds_.size(), timeout ? &ts : nullptr, nullptr) < 0 && errno != EINTR)
        work_error("poll: " + os_error(errno));
}

void Scheduler::handle_ready() {
    for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].revents == 0) continue;
        const Ready& r = ready_[i];
        switch (r.kind) {
        case Ready::wake:
            break;
        case Ready::exit:
            r.child->exit_seen = true;
            break;
        case Ready::source:
            source_.read_input();
            break;
        case Ready::input:
            if (r.child->input) input_.feed(*r.child);
            break;
        case Ready::output:
            output_.read_lines(*r.child, false);
            break;
        }
    }
    input_.after_wait(active_);
}

void Scheduler::finish(Child& c, int status) {
    ++finished_;
    slots_[c.slot - 1] = false;
    short_of_descriptors_ = false;
    c.input.reset();
    if (req_.line_buffer) output_.read_lines(c, true);
    output_.log_run(c, status);
    output_.pass_on_errors(c);
    std::string failure = failure_of(c, status);
    // A command we stopped left an incomplete output, and one that read a changed file a wrong
    // one: drop them. What a command wrote before its timeout is kept, as GNU parallel keeps it.
    bool drop = WIFSIGNALED(status) && c.stopping && !c.timed_out;
    if (const std::string why = source_.changed(); !why.empty()) {
        failure = describe(c) + ": " + why;
        drop = true;
        input_changed_ = true;
    }
    if (!failure.empty() && c.run < req_.attempts && !stopping_ && !input_changed_) {
        progress_.clear();
        std::fprintf(stderr, "tavrik: %s; running it again (%u of %u)\n", failure.c_str(),
                     c.run + 1, req_.attempts);
        retries_.push_back({c.job, c.run + 1});
        return;
    }
    if (!failure.empty()) {
        if (first_failure_ == 0)
            first_failure_ =
                c.timed_out || WIFSIGNALED(status)
                    ? exit_signal_base + (WIFSIGNALED(status) ? WTERMSIG(status) : SIGTERM)
                : WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status)
                                                                : exit_failure;
        job_failed(failure);
    }
    if (!req_.results.empty()) output_.keep_results(c);
    if (drop || req_.line_buffer) c.output.reset();
    output_.finished(std::move(c.output), c.job.index);
}

void Scheduler::reap() {
    for (size_t i = 0; i < active_.size();) {
        Child& c = *active_[i];
        if (c.pidfd && !c.exit_seen) { // still running: no need to ask
            ++i;
            continue;
        }
        int status = 0;
        const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            finish(c, status);
            active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void Scheduler::show_progress() {
    if (!progress_.active()) return;
    const uint64_t total = source_.total();
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + string&&.
    std::string line = "exec: ";
    if (req_.bar && total != 0) {
        constexpr size_t width = 20;
        const auto filled = static_cast<size_t>(static_cast<double>(input_.fed()) /
                                                static_cast<double>(total) * width);
        line += '[';
        line.append(std::min(filled, width), '#');
        line.append(width - std::min(filled, width), ' ');
        line += "] ";
    }
    line += std::to_string(finished_);
    if (source_.count() != 0) {
        line += '/';
        line += std::to_string(source_.count());
    }
    line += " done, ";
    line += std::to_string(active_.size());
    line += " running, fed ";
    if (total != 0) {
        line += percent_of(input_.fed(), total);
    } else {
        line += std::to_string(input_.fed() >> 20);
        line += " MiB";
    }
    if (req_.eta && total != 0 && input_.fed() > 0) {
        const std::chrono::duration<double> elapsed = Clock::now() - began_;
        const double left = elapsed.count() *
                            static_cast<double>(total - std::min(input_.fed(), total)) /
                            static_cast<double>(input_.fed());
        line += ", ETA ";
        line += std::to_string(static_cast<long long>(std::ceil(left)));
        line += 's';
    }
    progress_.show(line);
}

void Scheduler::note_unrun() const {
    if (!stopping_ || output_.lost() || stop_.signal() != 0) return;
    if (source_.finished() && !next_ && retries_.empty()) return;
    if (source_.count() != 0)
        std::fprintf(stderr, "tavrik: stopped; %zu of %zu partitions were not run\n",
                     source_.count() - started_ + retries_.size(), source_.count());
    else
        std::fprintf(stderr, "tavrik: stopped; the rest of the input was not run\n");
}

int Scheduler::exit_status() const {
    if (stop_.signal() != 0) return exit_signal_base + stop_.signal();
    if (cannot_run_ != 0) return cannot_run_;
    if (failed_jobs_ > 0 && req_.halt_status) return first_failure_ != 0 ? first_failure_ : 1;
    if (failed_jobs_ > 0) return static_cast<int>(std::min<size_t>(failed_jobs_, exit_most_failed));
    return tool_failed_ ? exit_failure : 0;
}

int Scheduler::run() {
    for (;;) {
        start_jobs();
        if (all_done()) break;
        wait_for_events();
        serve_signals();
        advance_stops();
        handle_ready();
        reap();
        show_progress();
    }
    output_.emit_remaining();
    progress_.clear();
    output_.close_joblog();
    note_unrun();
    return exit_status();
}

} // namespace exec_detail

using namespace exec_detail;

int run_exec(ExecRequest& request, Progress& progress) {
    if (request.command.empty()) usage_error("exec needs a command after --");
    // Exit statuses are collected with waitpid: an inherited "ignore SIGCHLD" would make the
    // kernel reap the commands before we see how they ended.
    std::signal(SIGCHLD, SIG_DFL);
    ::prctl(PR_SET_TIMERSLACK, fine_timer_slack_ns);
    Scheduler scheduler(request, progress);
    return scheduler.run();
}

} // namespace tavrik::cli
