#include "tavrik/exec_scheduler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "tavrik/byte_pump.h"
#include "tavrik/child_process.h"
#include "tavrik/errors.h"
#include "tavrik/stop_signals.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

using Clock = std::chrono::steady_clock;

std::vector<StopStep> default_stop_sequence() {
    return {{SIGTERM, 200}, {SIGTERM, 100}, {SIGTERM, 50}, {SIGKILL, 25}};
}

namespace {

std::string os_error(int err) {
    return std::strerror(err);
}

// ---------------------------------------------------------------- output

// Writes all of data to fd. A wait for the output (full, or interrupted) asks keep_waiting
// whether to go on. Returns 0, an errno, or -1 when keep_waiting gave up.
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

// Prefixes every line with a tag; a line may arrive in pieces.
class LineTagger {
  public:
    explicit LineTagger(std::string tag) : tag_(std::move(tag)) {}
    std::string tag(const char* data, size_t size) {
        std::string out;
        out.reserve(size + tag_.size() * 4);
        for (size_t i = 0; i < size; ++i) {
            if (line_start_) out += tag_;
            out += data[i];
            line_start_ = data[i] == '\n';
        }
        return out;
    }
    bool at_line_start() const { return line_start_; }

  private:
    std::string tag_;
    bool line_start_ = true;
};

// "a b 'c d'": arguments as a shell would need them.
std::string shell_quoted(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        const bool plain =
            !w.empty() &&
            w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"
                                "KLMNOPQRSTUVWXYZ0123456789_-./=:,+%@") == std::string::npos;
        if (plain) {
            out += w;
            continue;
        }
        out += '\'';
        for (char c : w)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

std::vector<std::string> command_for(const std::vector<std::string>& command, size_t number,
                                     size_t slot, const std::string& input_path) {
    std::vector<std::string> argv = command;
    const std::pair<std::string, std::string> fields[] = {
        {"{#}", std::to_string(number)}, {"{%}", std::to_string(slot)}, {"{}", input_path}};
    for (std::string& arg : argv) {
        for (const auto& [key, value] : fields) {
            if (key == "{}" && input_path.empty()) continue;
            for (size_t at = arg.find(key); at != std::string::npos;
                 at = arg.find(key, at + value.size()))
                arg.replace(at, key.size(), value);
        }
    }
    return argv;
}

std::vector<std::string> job_environment(const Job& job, const std::string& input_name, size_t slot,
                                         size_t count) {
    std::vector<std::string> env{"TAVRIK_PARTITION=" + std::to_string(job.index),
                                 "TAVRIK_START=" + std::to_string(job.range.start),
                                 "TAVRIK_END=" + std::to_string(job.range.end),
                                 "TAVRIK_FILE=" + input_name,
                                 "TAVRIK_SLOT=" + std::to_string(slot)};
    if (count != 0) env.push_back("TAVRIK_COUNT=" + std::to_string(count));
    return env;
}

// Creates DIR and DIR/name; returns DIR/name.
std::string results_folder(const std::string& dir, const std::string& name) {
    for (const std::string& d : {dir, dir + "/" + name}) {
        if (::mkdir(d.c_str(), 0777) != 0 && errno != EEXIST)
            work_error("cannot create " + d + ": " + os_error(errno));
    }
    return dir + "/" + name;
}

UniqueFd create_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        const int err = errno;
        system_error("cannot create " + path + ": " + os_error(err), err);
    }
    return fd;
}

// A named temporary file or FIFO for --cat and --fifo, in a private folder; removed with it.
class InputPath {
  public:
    InputPath() = default;
    explicit InputPath(bool fifo) {
        std::string dir = temporary_directory() + "/tavrik-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            const int err = errno;
            system_error("cannot create a temporary folder: " + os_error(err), err);
        }
        dir_ = dir;
        path_ = dir + (fifo ? "/fifo" : "/input");
        if (fifo && ::mkfifo(path_.c_str(), 0600) != 0) {
            const int err = errno;
            system_error("cannot create a FIFO: " + os_error(err), err);
        }
    }
    ~InputPath() {
        if (dir_.empty()) return;
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    InputPath(InputPath&& o) noexcept
        : dir_(std::exchange(o.dir_, {})), path_(std::exchange(o.path_, {})) {}
    InputPath& operator=(InputPath&& o) noexcept {
        std::swap(dir_, o.dir_);
        std::swap(path_, o.path_);
        return *this;
    }
    InputPath(const InputPath&) = delete;
    InputPath& operator=(const InputPath&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string dir_, path_;
};

// ---------------------------------------------------------------- the scheduler

struct Child {
    Job job;          // as handed out: a retry starts from this copy
    unsigned run = 1; // 1 for the first run, 2 for the first retry, ...
    size_t slot = 0;  // 1..jobs
    pid_t pid = -1;
    InputPath input_path;  // --cat, --fifo
    UniqueFd input;        // our end of the pipe or FIFO the command reads; closed once fed
    bool draining = false; // --fifo: all written, waiting for the command to read it
    JobInput feed;
    UniqueFd output; // collected stdout (a file), or with line_buffer our end of its pipe
    std::optional<LineTagger> tagger; // line_buffer with --tag
    std::string partial;              // line_buffer: an unfinished last line
    uint64_t received = 0;            // line_buffer: bytes of output
    UniqueFd pidfd;                   // readable once it exits; absent without pidfd_open
    Clock::time_point started{};
    double started_epoch = 0;
    std::optional<Clock::time_point> deadline; // --timeout
    bool timed_out = false;
    // Its stop sequence, once one has begun: the next step and when it is due.
    bool stopping = false;
    size_t stop_step = 0;
    Clock::time_point next_stop{};
};

// A job waiting to start: a new one, or one to run again.
struct Pending {
    Job job;
    unsigned run = 1;
};

class Scheduler {
  public:
    Scheduler(ExecRequest& request, Progress& progress)
        : req_(request), source_(*request.source), progress_(progress),
          environment_(environment_without_job()), slots_(std::max<size_t>(1, request.jobs)) {
        if (!req_.joblog.empty()) open_joblog();
    }
    ~Scheduler() { wait_for_all(); }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int run();

  private:
    // The steps of run().
    void start_jobs();
    bool all_done() const;
    void wait_for_events();
    void serve_signals();
    void advance_stops();
    void handle_ready();
    void reap();
    void emit_remaining();
    void note_unrun() const;
    int exit_status() const;

    bool start(Pending& pending);
    void prepare_input(Child& c);
    void feed(Child& c);
    void check_drained(Child& c);
    void read_lines(Child& c, bool to_the_end);
    void finish(Child& c, int status);
    std::string failure_of(const Child& c, int status) const;
    void emit(UniqueFd& output, size_t index);
    void emit_ready();
    bool keep_writing();
    void job_failed(const std::string& message);
    void fail(const std::string& message);
    void report(const std::string& message);
    void stop_running(int sig);
    void begin_stop(Child& c, int sig);
    void log_run(const Child& c, int status);
    void open_joblog();
    void wait_for_all();
    void show_progress();
    std::string describe(const Child& c) const;
    std::string describe(const Job& job) const;

    ExecRequest& req_;
    JobSource& source_;
    Progress& progress_;
    StopSignals signals_;
    const std::vector<std::string> environment_;
    std::vector<bool> slots_; // busy slots; slot k is slots_[k - 1]
    std::vector<std::unique_ptr<Child>> active_;
    std::vector<Pending> retries_;
    std::optional<Pending> next_;       // handed out by the source, not started yet
    bool short_of_descriptors_ = false; // start nothing until a command ends
    // Keep-order: finished jobs not yet written; an empty descriptor is an output that was
    // dropped (a command that was stopped).
    std::map<size_t, UniqueFd> waiting_;
    size_t next_to_emit_ = 0;
    size_t started_ = 0, finished_ = 0;
    uint64_t fed_ = 0;
    Clock::time_point began_ = Clock::now();
    std::FILE* joblog_ = nullptr;

    struct Ready {
        enum Kind { wake, source, input, output, exit } kind;
        Child* child;
    };
    std::vector<pollfd> fds_;
    std::vector<Ready> ready_;

    bool stopping_ = false;    // start nothing new
    size_t failed_jobs_ = 0;   // jobs that failed for good
    bool tool_failed_ = false; // the tool itself failed (output, descriptors, ...)
    int cannot_run_ = 0;       // 126 or 127 once the command could not be started
    bool output_broken_ = false;
    int signal_ = 0;                                   // the first stop signal received
    std::optional<Clock::time_point> output_deadline_; // after a signal: when to stop waiting
    sig_atomic_t signals_seen_ = 0;
};

std::string Scheduler::describe(const Job& job) const {
    return "job " + std::to_string(job.index + 1) + " (partition " + std::to_string(job.index) +
           ", bytes " + std::to_string(job.range.start) + "-" + std::to_string(job.range.end) + ")";
}

std::string Scheduler::describe(const Child& c) const {
    return describe(c.job);
}

void Scheduler::open_joblog() {
    joblog_ = std::fopen(req_.joblog.c_str(), "we");
    if (joblog_ == nullptr) work_error("cannot create " + req_.joblog + ": " + os_error(errno));
    std::fputs("Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n",
               joblog_);
    std::fflush(joblog_);
}

// One line per run, as GNU parallel's --joblog writes it.
void Scheduler::log_run(const Child& c, int status) {
    if (joblog_ == nullptr) return;
    const std::chrono::duration<double> runtime = Clock::now() - c.started;
    uint64_t received = c.received;
    if (!req_.line_buffer && c.output) {
        struct stat st {};
        if (::fstat(c.output.get(), &st) == 0) received = static_cast<uint64_t>(st.st_size);
    }
    const int exitval = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::fprintf(
        joblog_, "%zu\t:\t%.3f\t%.3f\t%llu\t%llu\t%d\t%d\t%s\n", c.job.index + 1, c.started_epoch,
        runtime.count(), static_cast<unsigned long long>(c.feed.sent()),
        static_cast<unsigned long long>(received), exitval, sig,
        shell_quoted(command_for(req_.command, c.job.index + 1, c.slot, c.input_path.path()))
            .c_str());
    std::fflush(joblog_);
}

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

// Sends the steps of the stop sequences that are due.
void Scheduler::advance_stops() {
    const auto now = Clock::now();
    for (auto& c : active_) {
        if (!c->stopping && c->deadline && now >= *c->deadline) {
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

void Scheduler::prepare_input(Child& c) {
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

// Starts one job. False when descriptors ran out while others run: it stays pending and starts
// once one of them has ended.
bool Scheduler::start(Pending& pending) {
    auto c = std::make_unique<Child>();
    c->job = pending.job;
    c->run = pending.run;
    c->feed = pending.job.input;
    c->slot =
        static_cast<size_t>(std::find(slots_.begin(), slots_.end(), false) - slots_.begin()) + 1;
    if (const std::string why = source_.changed(); !why.empty()) {
        job_failed(describe(*c) + ": " + why);
        stopping_ = true; // every later job would read the changed file too
        return true;
    }
    UniqueFd stdin_fd, stdout_end, stderr_fd;
    try {
        prepare_input(*c);
        if (req_.input_mode == InputMode::standard_input) {
            InputPipe pipe = input_pipe();
            c->input = std::move(pipe.write_end);
            stdin_fd = std::move(pipe.read_end);
        } else {
            stdin_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!stdin_fd) system_error("cannot open /dev/null: " + os_error(errno), errno);
        }
        if (req_.line_buffer) {
            InputPipe pipe = output_pipe();
            c->output = std::move(pipe.read_end);
            stdout_end = std::move(pipe.write_end);
            if (req_.tag) c->tagger.emplace(std::to_string(c->job.index + 1) + '\t');
        } else if (!req_.results.empty()) {
            const std::string dir = results_folder(req_.results, std::to_string(c->job.index + 1));
            c->output = create_file(dir + "/stdout");
            stderr_fd = create_file(dir + "/stderr");
        } else {
            c->output = temporary_file();
        }
    } catch (const SystemError& e) {
        if ((e.error == EMFILE || e.error == ENFILE) && !active_.empty()) {
            short_of_descriptors_ = true;
            return false;
        }
        throw;
    }

    std::vector<std::string> env = environment_;
    for (std::string& v : job_environment(c->job, req_.input_name, c->slot, source_.count()))
        env.push_back(std::move(v));
    const int out = stdout_end ? stdout_end.get() : c->output.get();
    c->started = Clock::now();
    c->started_epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (const int rc = spawn_command(
            command_for(req_.command, c->job.index + 1, c->slot, c->input_path.path()), env,
            stdin_fd.get(), out, stderr_fd ? stderr_fd.get() : -1, c->pid);
        rc != 0) {
        // Every other job would fail the same way: report once and start nothing more.
        cannot_run_ = rc == ENOENT ? exit_command_not_found : exit_cannot_execute;
        std::string hint;
        if (rc == ENOENT && req_.command.size() == 1 &&
            req_.command[0].find_first_of(" |&;<>()$`*?'\"") != std::string::npos)
            hint = "; to run it through a shell: -- sh -c " + shell_quoted({req_.command[0]});
        fail("cannot run '" + req_.command[0] + "': " + os_error(rc) + hint);
        stopping_ = true;
        return true;
    }
    ++started_;
    slots_[c->slot - 1] = true;
    c->pidfd = open_pidfd(c->pid);
    if (req_.timeout_seconds > 0)
        c->deadline = c->started + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(req_.timeout_seconds));
    if (req_.input_mode == InputMode::cat || c->feed.empty()) c->input.reset();
    active_.push_back(std::move(c));
    return true;
}

// Takes jobs from the retries, the source and the one left over, while slots are free.
void Scheduler::start_jobs() {
    try {
        while (!stopping_ && !short_of_descriptors_ && active_.size() < slots_.size()) {
            if (!next_) {
                if (!retries_.empty()) {
                    next_ = std::move(retries_.front());
                    retries_.erase(retries_.begin());
                } else if (std::optional<Job> job = source_.next()) {
                    next_ = Pending{std::move(*job), 1};
                } else {
                    break;
                }
            }
            if (!start(*next_)) break;
            next_.reset();
        }
    } catch (const CliError& e) {
        // The tool itself failed: finish what runs, start no more.
        fail(e.what());
        stopping_ = true;
    }
    if (!stopping_ && !source_.error().empty()) {
        fail(source_.error());
        stopping_ = true;
    }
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
    watch(signals_.wake_fd(), POLLIN, Ready::wake, nullptr);
    const bool more = !stopping_ && !source_.finished() && !next_;
    if (const int input = more ? source_.input_fd() : -1; input >= 0)
        watch(input, POLLIN, Ready::source, nullptr);
    bool polling = false;
    std::optional<Clock::time_point> due;
    auto due_at = [&](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
    for (auto& c : active_) {
        if (c->input && !c->draining) watch(c->input.get(), POLLOUT, Ready::input, c.get());
        if (c->draining) polling = true;
        if (req_.line_buffer && c->output) watch(c->output.get(), POLLIN, Ready::output, c.get());
        if (c->pidfd)
            watch(c->pidfd.get(), POLLIN, Ready::exit, c.get());
        else
            polling = true;
        if (c->stopping && c->stop_step < req_.stop_sequence.size()) due_at(c->next_stop);
        if (!c->stopping && c->deadline) due_at(*c->deadline);
    }
    // Without pidfds an exit wakes nothing, so look for exits a few times a second.
    int timeout = polling ? 20 : (progress_.active() ? 200 : -1);
    if (due) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        const int wait = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (::poll(fds_.data(), fds_.size(), timeout) < 0 && errno != EINTR)
        work_error("poll: " + os_error(errno));
}

void Scheduler::handle_ready() {
    for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i].revents == 0) continue;
        const Ready& r = ready_[i];
        switch (r.kind) {
        case Ready::wake:
        case Ready::exit:
            break;
        case Ready::source:
            source_.read_input();
            break;
        case Ready::input:
            if (r.child->input) feed(*r.child);
            break;
        case Ready::output:
            read_lines(*r.child, false);
            break;
        }
    }
    for (auto& c : active_)
        if (c->draining) check_drained(*c);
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
        job_failed(describe(c) + ": the file ended early");
        break;
    case BytePump::Outcome::failed:
        job_failed(describe(c) + ": " + os_error(c.feed.error()));
        break;
    }
    c.input.reset();
}

// --fifo: once the command has read everything, our end closes and it sees the end of its input.
void Scheduler::check_drained(Child& c) {
    int queued = 0;
    if (::ioctl(c.input.get(), FIONREAD, &queued) == 0 && queued > 0) return;
    c.draining = false;
    c.input.reset();
}

// --line-buffer: passes on the whole lines the command has written so far; at its end, the rest.
void Scheduler::read_lines(Child& c, bool to_the_end) {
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
    if (output_broken_) c.partial.clear();
    if (whole == 0 || output_broken_) return;
    std::string out =
        c.tagger ? c.tagger->tag(c.partial.data(), whole) : c.partial.substr(0, whole);
    if (to_the_end && c.tagger && !c.tagger->at_line_start()) out += '\n';
    c.partial.erase(0, whole);
    progress_.clear();
    OutputTimer timer;
    const int err =
        write_all(STDOUT_FILENO, out.data(), out.size(), [this] { return keep_writing(); });
    if (err == EPIPE || err == -1) {
        output_broken_ = true;
        tool_failed_ = true;
        if (err == EPIPE) stop_running(SIGTERM);
    } else if (err != 0) {
        output_broken_ = true;
        fail("writing output: " + os_error(err));
        stop_running(SIGTERM);
    }
}

void Scheduler::emit(UniqueFd& output, size_t index) {
    if (output_broken_ || !output) return; // nothing to write, or a dropped output
    progress_.clear();                     // standard output may be the same terminal
    OutputTimer timer;
    const BytePump::KeepWaiting keep = [this] { return keep_writing(); };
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
        output_broken_ = true;
        tool_failed_ = true;
        stop_running(SIGTERM);
    } else if (outcome == BytePump::Outcome::interrupted) {
        // Stopped by a signal while the reader took nothing: the rest is given up.
        output_broken_ = true;
        tool_failed_ = true;
    } else if (outcome == BytePump::Outcome::failed) {
        output_broken_ = true;
        fail("writing output: " + os_error(err));
        stop_running(SIGTERM);
    }
    output.reset();
}

void Scheduler::emit_ready() {
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_to_emit_;
         it = waiting_.erase(it), ++next_to_emit_)
        emit(it->second, it->first);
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

void Scheduler::finish(Child& c, int status) {
    ++finished_;
    slots_[c.slot - 1] = false;
    short_of_descriptors_ = false;
    c.input.reset();
    if (req_.line_buffer) read_lines(c, true);
    log_run(c, status);
    std::string failure = failure_of(c, status);
    // A command we stopped left an incomplete output, and one that read a changed file a wrong
    // one: drop them.
    bool drop = WIFSIGNALED(status) && c.stopping;
    if (const std::string why = source_.changed(); !why.empty()) {
        failure = describe(c) + ": " + why;
        drop = true;
    }
    if (!failure.empty() && c.run < req_.attempts && !stopping_) {
        progress_.clear();
        std::fprintf(stderr, "tavrik: %s; running it again (%u of %u)\n", failure.c_str(),
                     c.run + 1, req_.attempts);
        retries_.push_back({c.job, c.run + 1});
        return;
    }
    if (!failure.empty()) job_failed(failure);
    if (drop || req_.line_buffer) c.output.reset();
    if (!req_.keep_order) {
        emit(c.output, c.job.index);
        return;
    }
    waiting_[c.job.index] = std::move(c.output);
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
    if (joblog_ != nullptr) std::fclose(joblog_);
    joblog_ = nullptr;
}

void Scheduler::show_progress() {
    if (!progress_.active()) return;
    const uint64_t total = source_.total();
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + string&&.
    std::string line = "exec: ";
    if (req_.bar && total != 0) {
        constexpr size_t width = 20;
        const auto filled =
            static_cast<size_t>(static_cast<double>(fed_) / static_cast<double>(total) * width);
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
        line += percent_of(fed_, total);
    } else {
        line += std::to_string(fed_ >> 20);
        line += " MiB";
    }
    if (req_.eta && total != 0 && fed_ > 0) {
        const std::chrono::duration<double> elapsed = Clock::now() - began_;
        const double left = elapsed.count() * static_cast<double>(total - std::min(fed_, total)) /
                            static_cast<double>(fed_);
        line += ", ETA ";
        line += std::to_string(static_cast<long long>(std::ceil(left)));
        line += 's';
    }
    progress_.show(line);
}

void Scheduler::emit_remaining() {
    // After a stop some jobs never ran; the outputs that exist still go out in order.
    for (auto& [index, output] : waiting_)
        emit(output, index);
    waiting_.clear();
    progress_.clear();
}

void Scheduler::note_unrun() const {
    if (!stopping_ || output_broken_ || signal_ != 0) return;
    if (source_.finished() && !next_ && retries_.empty()) return;
    if (source_.count() != 0)
        std::fprintf(stderr, "tavrik: stopped; %zu of %zu partitions were not run\n",
                     source_.count() - started_ + retries_.size(), source_.count());
    else
        std::fprintf(stderr, "tavrik: stopped; the rest of the input was not run\n");
}

int Scheduler::exit_status() const {
    if (signal_ != 0) return exit_signal_base + signal_;
    if (cannot_run_ != 0) return cannot_run_;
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
    emit_remaining();
    note_unrun();
    return exit_status();
}

} // namespace

int run_exec(ExecRequest& request, Progress& progress) {
    if (request.command.empty()) usage_error("exec needs a command after --");
    // Exit statuses are collected with waitpid: an inherited "ignore SIGCHLD" would make the
    // kernel reap the commands before we see how they ended.
    std::signal(SIGCHLD, SIG_DFL);
    Scheduler scheduler(request, progress);
    return scheduler.run();
}

int print_exec_plan(ExecRequest& request) {
    JobSource& source = *request.source;
    const std::string path = request.input_mode == InputMode::standard_input ? "" : "{}";
    while (!source.finished()) {
        if (const int fd = source.input_fd(); fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            source.read_input();
        }
        if (!source.error().empty()) work_error(source.error());
        while (std::optional<Job> job = source.next()) {
            const size_t slot = job->index % std::max<size_t>(1, request.jobs) + 1;
            std::string line;
            for (const std::string& v :
                 job_environment(*job, request.input_name, slot, source.count())) {
                const size_t eq = v.find('=');
                line += v.substr(0, eq + 1) + shell_quoted({v.substr(eq + 1)}) + ' ';
            }
            line += shell_quoted(command_for(request.command, job->index + 1, slot, path));
            std::printf("%s\n", line.c_str());
        }
    }
    if (!source.error().empty()) work_error(source.error());
    return std::fflush(stdout) == 0 ? 0 : exit_failure;
}

} // namespace tavrik::cli
