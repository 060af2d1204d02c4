// exec's output side: each command's collected output written out in one piece (tagged with
// --tag), whole lines as they come with --line-buffer, the files of --results, and the joblog.
#include "tavrik/exec_scheduler_parts.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tavrik/errors.h"

namespace tavrik::cli::exec_detail {

int write_all(int fd, const char* data, size_t size, const BytePump::KeepWaiting& keep_waiting) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w > 0) {
            data += w;
            size -= static_cast<size_t>(w);
            continue;
        }
        if (errno != EINTR && errno != EAGAIN) return errno;
        if (!keep_waiting()) return -1;
        if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
    return 0;
}

void ExecOutput::open_joblog() {
    UniqueFd fd = req_.guard.create(req_.joblog, O_WRONLY);
    joblog_ = ::fdopen(fd.get(), "w");
    if (joblog_ == nullptr) work_error("cannot create " + req_.joblog + ": " + os_error(errno));
    (void)fd.release();
    if (std::fputs("Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n",
                   joblog_) < 0 ||
        std::fflush(joblog_) != 0)
        joblog_failed(errno);
}

// A log that cannot be written is lost work: said once, and the status is a failure. The jobs
// go on; their outputs are still written.
void ExecOutput::joblog_failed(int err) {
    events_.tool_failed("writing the joblog " + req_.joblog + ": " + os_error(err));
    std::fclose(joblog_);
    joblog_ = nullptr;
}

void ExecOutput::close_joblog() {
    if (joblog_ == nullptr) return;
    std::FILE* log = std::exchange(joblog_, nullptr);
    if (std::fclose(log) != 0)
        events_.tool_failed("writing the joblog " + req_.joblog + ": " + os_error(errno));
}

// One line per run, as GNU parallel's --joblog writes it.
void ExecOutput::log_run(const Child& c, int status) {
    if (joblog_ == nullptr) return;
    const std::chrono::duration<double> runtime = Clock::now() - c.started;
    uint64_t received = c.received;
    if (!req_.line_buffer && c.output) {
        struct stat st {};
        if (::fstat(c.output.get(), &st) == 0) received = static_cast<uint64_t>(st.st_size);
    }
    int exitval = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (c.timed_out) {
        // Logged as the status and the message count it, even if it ended on its own just as
        // it was stopped.
        exitval = -1;
        if (sig == 0) sig = req_.stop_sequence.empty() ? SIGTERM : req_.stop_sequence[0].signal;
    }
    const int written = std::fprintf(
        joblog_, "%zu\t:\t%.3f\t%10.3f\t%llu\t%llu\t%d\t%d\t%s\n", c.job.index + 1, c.started_epoch,
        runtime.count(), static_cast<unsigned long long>(c.feed.sent()),
        static_cast<unsigned long long>(received), exitval, sig,
        shell_quoted(command_for(req_.command, c.job.index + 1, c.slot, c.input_path.path()))
            .c_str());
    if (written < 0 || std::fflush(joblog_) != 0) joblog_failed(errno);
}

// --line-buffer: passes on the whole lines the command has written so far; at its end, the rest.
void ExecOutput::read_lines(Child& c, bool to_the_end) {
    char buf[1 << 16];
    while (c.output) {
        const ssize_t r = ::read(c.output.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
            c.received += static_cast<uint64_t>(r);
            c.partial.append(buf, static_cast<size_t>(r));
            if (r == sizeof buf) continue;
        }
        if (r == 0) {
            // Every writer has closed it: what is left is the end of the output.
            c.output.reset();
            to_the_end = true;
        }
        break;
    }
    size_t whole = c.partial.size();
    if (!to_the_end) {
        const size_t newline = c.partial.rfind('\n');
        whole = newline == std::string::npos ? 0 : newline + 1;
    }
    if (lost_) c.partial.clear();
    if (whole == 0 || lost_) return;
    std::string out =
        c.tagger ? c.tagger->tag(c.partial.data(), whole) : c.partial.substr(0, whole);
    if (to_the_end && c.tagger && !c.tagger->at_line_start()) out += '\n';
    c.partial.erase(0, whole);
    progress_.clear();
    OutputTimer timer;
    const int err =
        write_all(STDOUT_FILENO, out.data(), out.size(), [this] { return events_.keep_writing(); });
    if (err != 0) {
        // The reader has gone (| head), a stop signal gave up on it, or writing failed.
        lost_ = true;
        events_.output_lost(err == EPIPE || err == -1 ? "" : "writing output: " + os_error(err),
                            err != -1);
    }
}

void ExecOutput::emit(UniqueFd& output, size_t index) {
    if (lost_ || !output) return; // nothing to write, or a dropped output
    progress_.clear();            // standard output may be the same terminal
    OutputTimer timer;
    const BytePump::KeepWaiting keep = [this] { return events_.keep_writing(); };
    BytePump::Outcome outcome = BytePump::Outcome::done;
    int err = 0;
    if (req_.tag) {
        LineTagger tagger(std::to_string(index + 1) + '\t');
        std::vector<char> in(1 << 16);
        for (off_t offset = 0; err == 0;) {
            const ssize_t r = ::pread(output.get(), in.data(), in.size(), offset);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                err = r < 0 ? errno : 0;
                break;
            }
            offset += r;
            const std::string out = tagger.tag(in.data(), static_cast<size_t>(r));
            err = write_all(STDOUT_FILENO, out.data(), out.size(), keep);
        }
        if (err == 0 && !tagger.at_line_start()) err = write_all(STDOUT_FILENO, "\n", 1, keep);
        outcome = err == EPIPE ? BytePump::Outcome::output_closed
                  : err == -1  ? BytePump::Outcome::interrupted
                  : err != 0   ? BytePump::Outcome::failed
                               : BytePump::Outcome::done;
    } else if (struct stat st{}; ::fstat(output.get(), &st) != 0) {
        err = errno;
        outcome = BytePump::Outcome::failed;
    } else {
        BytePump copy(output.get(), 0, static_cast<uint64_t>(st.st_size));
        outcome = copy.pump(STDOUT_FILENO, true, keep);
        err = copy.error();
    }
    if (outcome == BytePump::Outcome::output_closed) {
        // The reader has gone (| head): stop quietly.
        lost_ = true;
        events_.output_lost("", true);
    } else if (outcome == BytePump::Outcome::interrupted) {
        // Stopped by a signal while the reader took nothing: the rest is given up.
        lost_ = true;
        events_.output_lost("", false);
    } else if (outcome == BytePump::Outcome::failed) {
        lost_ = true;
        events_.output_lost("writing output: " + os_error(err), true);
    }
    output.reset();
}

// Copies the length of `from` into `to`; 0 or an errno.
static int copy_whole(int from, int to) {
    struct stat st {};
    if (::fstat(from, &st) != 0) return errno;
    BytePump copy(from, 0, static_cast<uint64_t>(st.st_size));
    return copy.pump(to, true) == BytePump::Outcome::done ? 0 : copy.error();
}

// --results: the job's standard error goes on to ours, as it would without --results, every
// run's (a failed one's too, before it runs again).
void ExecOutput::pass_on_errors(const Child& c) {
    if (!c.errors) return;
    progress_.clear();
    (void)copy_whole(c.errors.get(), STDERR_FILENO);
}

// --results: both outputs go into DIR/N. A failure to keep them is the tool's, with its cause.
void ExecOutput::keep_results(Child& c) {
    const std::pair<UniqueFd*, UniqueFd*> kept[] = {{&c.output, &c.kept_output},
                                                    {&c.errors, &c.kept_errors}};
    for (const auto& [from, to] : kept) {
        const std::string path = c.kept_dir + (from == &c.output ? "/stdout" : "/stderr");
        int err = *from ? copy_whole(from->get(), to->get()) : 0;
        if (err == 0 && ::close(std::exchange(*to, UniqueFd()).release()) != 0) err = errno;
        if (err != 0) events_.tool_failed("writing " + path + ": " + os_error(err));
    }
    c.errors.reset();
}

void ExecOutput::finished(UniqueFd output, size_t index) {
    if (!req_.keep_order) {
        emit(output, index);
        return;
    }
    waiting_[index] = std::move(output);
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_to_emit_;
         it = waiting_.erase(it), ++next_to_emit_)
        emit(it->second, it->first);
}

void ExecOutput::emit_remaining() {
    for (auto& [index, output] : waiting_)
        emit(output, index);
    waiting_.clear();
}

ExecOutput::~ExecOutput() {
    if (joblog_ != nullptr) std::fclose(joblog_);
}

} // namespace tavrik::cli::exec_detail
