#include "tavrik/exec_scheduler.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "tavrik/byte_pump.h"
#include "tavrik/child_process.h"
#include "tavrik/errors.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

namespace {

std::string os_error(int err) {
    return std::strerror(err);
}

// ---------------------------------------------------------------- signals

// The handler only notes the signal and wakes the poll loop through a pipe; the loop does the
// rest.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t last_signal = 0;
volatile sig_atomic_t signal_count = 0;

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    last_signal = sig;
    signal_count = signal_count + 1;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t w = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Catches the stop signals for its lifetime; the commands get their default action back when
// they start (a caught signal is reset by exec).
class StopSignals {
  public:
    StopSignals() {
        if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            work_error("cannot create a pipe: " + os_error(errno));
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        for (int s : stop_signals) {
            struct sigaction old {};
            ::sigaction(s, &sa, &old);
            // A shell starts background jobs with SIGINT ignored; keep it so.
            if (old.sa_handler == SIG_IGN) ::sigaction(s, &old, nullptr);
        }
    }
    ~StopSignals() {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        for (int s : stop_signals) {
            struct sigaction old {};
            ::sigaction(s, nullptr, &old);
            if (old.sa_handler == on_stop_signal) ::sigaction(s, &sa, nullptr);
        }
        ::close(signal_pipe[0]);
        ::close(signal_pipe[1]);
        signal_pipe[0] = signal_pipe[1] = -1;
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int wake_fd() const { return signal_pipe[0]; }
    void drain() const {
        char buf[64];
        while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
        }
    }
};

// ---------------------------------------------------------------- output

// Writes all of data to fd, waiting while a non-blocking fd is full. Returns 0 or an errno.
int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w > 0) {
            data += w;
            size -= static_cast<size_t>(w);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return errno;
    }
    return 0;
}

// Copies a collected output to fd with "index<TAB>" before every line; a last line without a
// newline gets one, so that the next output's first line is tagged on a line of its own.
int write_tagged(int from, int to, size_t index) {
    const std::string tag = std::to_string(index) + '\t';
    std::vector<char> in(1 << 16);
    std::string out;
    bool line_start = true;
    off_t offset = 0;
    for (;;) {
        const ssize_t r = ::pread(from, in.data(), in.size(), offset);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) break;
        offset += r;
        out.clear();
        for (ssize_t i = 0; i < r; ++i) {
            if (line_start) out += tag;
            out += in[static_cast<size_t>(i)];
            line_start = in[static_cast<size_t>(i)] == '\n';
        }
        if (const int err = write_all(to, out.data(), out.size()); err != 0) return err;
    }
    return line_start ? 0 : write_all(to, "\n", 1);
}

// ---------------------------------------------------------------- the scheduler

struct Child {
    size_t index = 0;
    ByteRange range{};
    size_t slot = 0; // 1..jobs
    pid_t pid = -1;
    UniqueFd input;  // write end of the pipe on the command's stdin; closed once fed
    UniqueFd output; // temporary file holding the command's stdout
    UniqueFd pidfd;  // readable once the command exits; absent on kernels without pidfd_open
    JobInput feed;
};

class Scheduler {
  public:
    Scheduler(ExecRequest& request, Progress& progress)
        : req_(request), source_(*request.source), progress_(progress),
          environment_(environment_without_job()), slots_(std::max<size_t>(1, request.jobs)) {}
    ~Scheduler() { wait_for_all(); }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int run();

  private:
    void start(Job job);
    void feed(Child& c);
    void finish(Child& c, int status);
    void emit(UniqueFd& output, size_t index);
    void emit_ready();
    void fail(const std::string& message);
    void stop_running(int sig);
    void on_signal(int sig);
    void reap();
    void wait_for_all();
    void show_progress();
    std::string describe(const Child& c) const;
    std::vector<std::string> command_for(size_t index, size_t slot) const;

    ExecRequest& req_;
    JobSource& source_;
    Progress& progress_;
    StopSignals signals_;
    const std::vector<std::string> environment_;
    std::vector<bool> slots_; // busy slots; slot k is slots_[k - 1]
    std::vector<std::unique_ptr<Child>> active_;
    std::vector<std::optional<UniqueFd>> waiting_; // keep-order: finished, not yet written
    size_t next_to_emit_ = 0;
    size_t started_ = 0, finished_ = 0;
    uint64_t fed_ = 0;
    bool stopping_ = false;  // start nothing new
    bool failed_ = false;    // some job failed
    bool not_found_ = false; // the command does not exist
    bool output_broken_ = false;
    int signal_ = 0; // the first stop signal received
    sig_atomic_t signals_seen_ = 0;
};

std::string Scheduler::describe(const Child& c) const {
    return "partition " + std::to_string(c.index) + " (bytes " + std::to_string(c.range.start) +
           "-" + std::to_string(c.range.end) + ")";
}

std::vector<std::string> Scheduler::command_for(size_t index, size_t slot) const {
    std::vector<std::string> argv = req_.command;
    for (std::string& arg : argv) {
        for (const auto& [key, value] : {std::pair{std::string("{#}"), std::to_string(index)},
                                         std::pair{std::string("{%}"), std::to_string(slot)}}) {
            for (size_t at = arg.find(key); at != std::string::npos;
                 at = arg.find(key, at + value.size()))
                arg.replace(at, key.size(), value);
        }
    }
    return argv;
}

void Scheduler::fail(const std::string& message) {
    failed_ = true;
    progress_.clear();
    std::fprintf(stderr, "tavrik: %s\n", message.c_str());
    if (req_.fail_fast) stop_running(SIGTERM);
    if (req_.halt_on_error) stopping_ = true;
}

// Starts nothing more and sends sig to every running command's process group.
void Scheduler::stop_running(int sig) {
    stopping_ = true;
    for (auto& c : active_) {
        c->input.reset();
        ::kill(-c->pid, sig);
    }
}

void Scheduler::on_signal(int sig) {
    if (signal_ == 0) signal_ = sig;
    stop_running(sig);
}

void Scheduler::start(Job job) {
    auto c = std::make_unique<Child>();
    c->index = job.index;
    c->range = job.range;
    c->feed = std::move(job.input);
    c->slot =
        static_cast<size_t>(std::find(slots_.begin(), slots_.end(), false) - slots_.begin()) + 1;
    InputPipe pipe = input_pipe();
    c->input = std::move(pipe.write_end);
    c->output = temporary_file();

    std::vector<std::string> env = environment_;
    env.push_back("TAVRIK_PARTITION=" + std::to_string(c->index));
    env.push_back("TAVRIK_START=" + std::to_string(c->range.start));
    env.push_back("TAVRIK_END=" + std::to_string(c->range.end));
    env.push_back("TAVRIK_FILE=" + req_.input_name);
    env.push_back("TAVRIK_SLOT=" + std::to_string(c->slot));
    if (source_.count() != 0) env.push_back("TAVRIK_COUNT=" + std::to_string(source_.count()));
    if (const int rc = spawn_command(command_for(c->index, c->slot), env, pipe.read_end.get(),
                                     c->output.get(), c->pid);
        rc != 0) {
        // Every other job would fail the same way: report once and start nothing more.
        if (rc == ENOENT) not_found_ = true;
        fail("cannot run '" + req_.command[0] + "': " + os_error(rc));
        stopping_ = true;
        return;
    }
    ++started_;
    slots_[c->slot - 1] = true;
    c->pidfd = open_pidfd(c->pid);
    if (c->feed.empty()) c->input.reset();
    active_.push_back(std::move(c));
}

// Sends as much input as the pipe takes without blocking; closes the pipe once all is through or
// the command has stopped reading.
void Scheduler::feed(Child& c) {
    const uint64_t before = c.feed.sent();
    const BytePump::Outcome outcome = c.feed.pump(c.input.get());
    fed_ += c.feed.sent() - before;
    switch (outcome) {
    case BytePump::Outcome::output_full:
        return;
    case BytePump::Outcome::done:
    case BytePump::Outcome::output_closed: // the command stopped reading: its own business
        break;
    case BytePump::Outcome::source_ended:
        fail(describe(c) + ": the file ended early");
        break;
    case BytePump::Outcome::failed:
        fail(describe(c) + ": " + os_error(c.feed.error()));
        break;
    }
    c.input.reset();
}

void Scheduler::emit(UniqueFd& output, size_t index) {
    if (output_broken_) return;
    progress_.clear(); // standard output may be the same terminal
    BytePump::Outcome outcome = BytePump::Outcome::done;
    int err = 0;
    if (req_.tag) {
        err = write_tagged(output.get(), STDOUT_FILENO, index);
        outcome = err == EPIPE ? BytePump::Outcome::output_closed
                  : err != 0   ? BytePump::Outcome::failed
                               : BytePump::Outcome::done;
    } else if (struct stat st{}; ::fstat(output.get(), &st) != 0) {
        err = errno;
        outcome = BytePump::Outcome::failed;
    } else {
        BytePump copy(output.get(), 0, static_cast<uint64_t>(st.st_size));
        outcome = copy.pump(STDOUT_FILENO, true);
        err = copy.error();
    }
    if (outcome == BytePump::Outcome::output_closed) {
        // The reader has gone (| head): stop quietly.
        output_broken_ = true;
        failed_ = true;
        stop_running(SIGTERM);
    } else if (outcome == BytePump::Outcome::failed) {
        output_broken_ = true;
        fail("writing output: " + os_error(err));
        stop_running(SIGTERM);
    }
    output.reset();
}

void Scheduler::emit_ready() {
    while (next_to_emit_ < waiting_.size() && waiting_[next_to_emit_].has_value()) {
        emit(*waiting_[next_to_emit_], next_to_emit_);
        waiting_[next_to_emit_].reset();
        ++next_to_emit_;
    }
}

void Scheduler::finish(Child& c, int status) {
    ++finished_;
    slots_[c.slot - 1] = false;
    c.input.reset();
    const bool stopped_by_us = WIFSIGNALED(status) && stopping_ &&
                               (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == signal_);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fail(describe(c) + ": '" + req_.command[0] + "' exited with status " +
             std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status) && !stopped_by_us) {
        fail(describe(c) + ": '" + req_.command[0] + "' was killed by signal " +
             std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")");
    }
    // A command we stopped left an incomplete output: drop it.
    if (stopped_by_us) c.output.reset();
    if (!req_.keep_order) {
        if (c.output) emit(c.output, c.index);
        return;
    }
    if (waiting_.size() <= c.index) waiting_.resize(c.index + 1);
    waiting_[c.index] = std::move(c.output);
    emit_ready();
}

void Scheduler::reap() {
    for (size_t i = 0; i < active_.size();) {
        Child& c = *active_[i];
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

void Scheduler::show_progress() {
    if (!progress_.active()) return;
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + string&&.
    std::string line = "exec: ";
    line += std::to_string(finished_);
    if (source_.count() != 0) {
        line += '/';
        line += std::to_string(source_.count());
    }
    line += " done, ";
    line += std::to_string(active_.size());
    line += " running, fed ";
    if (source_.total() != 0) {
        line += percent_of(fed_, source_.total());
    } else {
        line += std::to_string(fed_ >> 20);
        line += " MiB";
    }
    progress_.show(line);
}

int Scheduler::run() {
    const size_t jobs = slots_.size();
    std::vector<pollfd> fds;
    std::vector<Child*> owners; // the child whose input an entry is, or null
    for (;;) {
        try {
            while (!stopping_ && active_.size() < jobs) {
                std::optional<Job> job = source_.next();
                if (!job) break;
                start(std::move(*job));
            }
        } catch (const CliError& e) {
            // The tool itself failed (no descriptors left, say): finish what runs, start no more.
            fail(e.what());
            stopping_ = true;
        }
        if (!stopping_ && !source_.error().empty()) {
            fail(source_.error());
            stopping_ = true;
        }
        const bool more = !stopping_ && !source_.finished();
        if (active_.empty() && !more) break;

        fds.clear();
        owners.clear();
        fds.push_back({signals_.wake_fd(), POLLIN, 0});
        owners.push_back(nullptr);
        const int input = more ? source_.input_fd() : -1;
        if (input >= 0) {
            fds.push_back({input, POLLIN, 0});
            owners.push_back(nullptr);
        }
        bool polling_exits = false;
        for (auto& c : active_) {
            if (c->input) {
                fds.push_back({c->input.get(), POLLOUT, 0});
                owners.push_back(c.get());
            }
            if (c->pidfd) {
                fds.push_back({c->pidfd.get(), POLLIN, 0});
                owners.push_back(nullptr);
            } else {
                polling_exits = true;
            }
        }
        // Without pidfds an exit wakes nothing, so look for exits a few times a second.
        const int timeout = polling_exits ? 20 : (progress_.active() ? 200 : -1);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            work_error("poll: " + os_error(errno));

        if (signal_count != signals_seen_) {
            // Every signal received is passed on, a second one too.
            signals_.drain();
            signals_seen_ = signal_count;
            on_signal(last_signal);
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (owners[i] != nullptr && owners[i]->input) feed(*owners[i]);
            if (fds[i].fd == input) {
                source_.read_input();
            }
        }
        reap();
        show_progress();
    }
    // After a stop some jobs never ran; the outputs that exist still go out in order.
    for (; next_to_emit_ < waiting_.size(); ++next_to_emit_)
        if (waiting_[next_to_emit_].has_value()) emit(*waiting_[next_to_emit_], next_to_emit_);
    progress_.clear();
    if (signal_ != 0) return exit_signal_base + signal_;
    if (stopping_ && !output_broken_ && !source_.finished()) {
        if (source_.count() != 0)
            std::fprintf(stderr, "tavrik: stopped; %zu of %zu partitions were not run\n",
                         source_.count() - started_, source_.count());
        else
            std::fprintf(stderr, "tavrik: stopped; the rest of the input was not run\n");
    }
    if (not_found_) return exit_command_not_found;
    return failed_ ? exit_failure : 0;
}

} // namespace

int run_exec(ExecRequest& request, Progress& progress) {
    if (request.command.empty()) usage_error("exec needs a command after --");
    // Exit statuses are collected with waitpid: an inherited "ignore SIGCHLD" would make the
    // kernel reap the commands before we see how they ended.
    std::signal(SIGCHLD, SIG_DFL);
    signal_count = 0;
    Scheduler scheduler(request, progress);
    return scheduler.run();
}

} // namespace tavrik::cli
