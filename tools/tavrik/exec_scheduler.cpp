#include "tavrik/exec_scheduler.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

// One running command and the feeding of its range.
struct Child {
    size_t index = 0;
    ByteRange range{};
    pid_t pid = -1;
    UniqueFd input;  // write end of the pipe on the command's stdin; closed once fed
    UniqueFd output; // temporary file holding the command's stdout
    UniqueFd pidfd;  // readable once the command exits; absent on kernels without pidfd_open
    BytePump feeder;

    Child(int file, size_t i, ByteRange r) : index(i), range(r), feeder(file, r.start, r.end) {}
};

class Scheduler {
  public:
    Scheduler(const ExecRequest& request, Progress& progress)
        : req_(request), progress_(progress), environment_(environment_without_range()),
          outputs_(request.ranges.size()) {
        for (const ByteRange& r : req_.ranges)
            total_ += r.end - r.start;
    }

    int run();

  private:
    void start(size_t index);
    void feed(Child& c);
    void finish(Child& c, int status);
    void emit(UniqueFd& output);
    void fail(const std::string& message);
    void stop_running();
    void show_progress();
    std::string describe(const Child& c) const;

    const ExecRequest& req_;
    Progress& progress_;
    const std::vector<std::string> environment_;
    std::vector<std::unique_ptr<Child>> active_;
    std::vector<std::optional<UniqueFd>> outputs_; // finished outputs waiting for their turn
    size_t next_to_emit_ = 0;
    size_t finished_ = 0;
    uint64_t total_ = 0, fed_ = 0;
    bool stopping_ = false; // start nothing new
    bool failed_ = false;
    bool output_broken_ = false;
};

std::string Scheduler::describe(const Child& c) const {
    return "partition " + std::to_string(c.index) + " (bytes " + std::to_string(c.range.start) +
           "-" + std::to_string(c.range.end) + ")";
}

void Scheduler::fail(const std::string& message) {
    failed_ = true;
    progress_.clear();
    std::fprintf(stderr, "tavrik: %s\n", message.c_str());
    if (req_.fail_fast) stop_running();
}

void Scheduler::stop_running() {
    stopping_ = true;
    for (auto& c : active_) {
        c->input.reset();
        ::kill(c->pid, SIGTERM);
    }
}

void Scheduler::start(size_t index) {
    auto c = std::make_unique<Child>(req_.file, index, req_.ranges[index]);
    InputPipe pipe = input_pipe();
    c->input = std::move(pipe.write_end);
    c->output = temporary_file();

    std::vector<std::string> env = environment_;
    env.push_back("TAVRIK_PARTITION=" + std::to_string(index));
    env.push_back("TAVRIK_START=" + std::to_string(c->range.start));
    env.push_back("TAVRIK_END=" + std::to_string(c->range.end));
    if (const int rc =
            spawn_command(req_.command, env, pipe.read_end.get(), c->output.get(), c->pid);
        rc != 0) {
        // Every other partition would fail the same way: report once and start nothing more.
        fail("cannot run '" + req_.command[0] + "': " + os_error(rc));
        stopping_ = true;
        return;
    }
    c->pidfd = open_pidfd(c->pid);
    if (c->range.start == c->range.end) c->input.reset();
    active_.push_back(std::move(c));
}

// Sends as much of the range as the pipe takes without blocking; closes the pipe once the range
// is through or the command has stopped reading.
void Scheduler::feed(Child& c) {
    const uint64_t before = c.feeder.position();
    const BytePump::Outcome outcome = c.feeder.pump(c.input.get(), false);
    fed_ += c.feeder.position() - before;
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
        fail(describe(c) + ": " + os_error(c.feeder.error()));
        break;
    }
    c.input.reset();
}

void Scheduler::emit(UniqueFd& output) {
    if (output_broken_) return;
    progress_.clear(); // standard output may be the same terminal
    struct stat st {};
    BytePump::Outcome outcome = BytePump::Outcome::failed;
    int err = 0;
    if (::fstat(output.get(), &st) != 0) {
        err = errno;
    } else {
        BytePump copy(output.get(), 0, static_cast<uint64_t>(st.st_size));
        outcome = copy.pump(STDOUT_FILENO, true);
        err = copy.error();
    }
    if (outcome == BytePump::Outcome::output_closed) {
        // The reader has gone (| head): stop quietly.
        output_broken_ = true;
        failed_ = true;
        stop_running();
    } else if (outcome == BytePump::Outcome::failed) {
        output_broken_ = true;
        fail("writing output: " + os_error(err));
        stop_running();
    }
    output.reset();
}

void Scheduler::finish(Child& c, int status) {
    ++finished_;
    c.input.reset();
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fail(describe(c) + ": '" + req_.command[0] + "' exited with status " +
             std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status) && !(stopping_ && WTERMSIG(status) == SIGTERM)) {
        fail(describe(c) + ": '" + req_.command[0] + "' was killed by signal " +
             std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")");
    }
    if (!req_.keep_order) {
        emit(c.output);
        return;
    }
    outputs_[c.index] = std::move(c.output);
    while (next_to_emit_ < outputs_.size() && outputs_[next_to_emit_].has_value()) {
        emit(*outputs_[next_to_emit_]);
        outputs_[next_to_emit_].reset();
        ++next_to_emit_;
    }
}

void Scheduler::show_progress() {
    if (!progress_.active()) return;
    progress_.show("exec: " + std::to_string(finished_) + "/" + std::to_string(req_.ranges.size()) +
                   " partitions done, " + std::to_string(active_.size()) + " running, fed " +
                   percent_of(fed_, total_));
}

int Scheduler::run() {
    size_t next = 0;
    const size_t jobs = std::max<size_t>(1, req_.jobs);
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, bool>> owners; // child, and whether the entry is its pidfd
    for (;;) {
        while (!stopping_ && next < req_.ranges.size() && active_.size() < jobs)
            start(next++);
        if (active_.empty()) break;

        fds.clear();
        owners.clear();
        bool polling_exits = false;
        for (auto& c : active_) {
            if (c->input) {
                fds.push_back({c->input.get(), POLLOUT, 0});
                owners.emplace_back(c.get(), false);
            }
            if (c->pidfd) {
                fds.push_back({c->pidfd.get(), POLLIN, 0});
                owners.emplace_back(c.get(), true);
            } else {
                polling_exits = true;
            }
        }
        // Without pidfds an exit wakes nothing, so look for exits a few times a second.
        const int timeout = polling_exits ? 20 : (progress_.active() ? 200 : -1);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            work_error("poll: " + os_error(errno));

        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0 || owners[i].second) continue;
            if (owners[i].first->input) feed(*owners[i].first);
        }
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
        show_progress();
    }
    // After a stop some partitions never ran; the outputs that exist still go out in order.
    for (; next_to_emit_ < outputs_.size(); ++next_to_emit_)
        if (outputs_[next_to_emit_].has_value()) emit(*outputs_[next_to_emit_]);
    progress_.clear();
    if (stopping_ && next < req_.ranges.size() && !output_broken_) {
        std::fprintf(stderr, "tavrik: stopped; %zu of %zu partitions were not run\n",
                     req_.ranges.size() - next, req_.ranges.size());
    }
    return failed_ ? exit_failure : 0;
}

} // namespace

int run_exec(const ExecRequest& request, Progress& progress) {
    if (request.command.empty()) usage_error("exec needs a command after --");
    // Exit statuses are collected with waitpid: an inherited "ignore SIGCHLD" would make the
    // kernel reap the commands before we see how they ended.
    std::signal(SIGCHLD, SIG_DFL);
    Scheduler scheduler(request, progress);
    return scheduler.run();
}

} // namespace tavrik::cli
