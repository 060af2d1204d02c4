// The parts of exec's scheduler, shared by the files that hold them: exec_scheduler.cpp (the
// event loop), exec_launch.cpp (starting jobs), exec_input.cpp (feeding their inputs),
// exec_output.cpp (writing their output) and exec_stop.cpp (failures, signals and the stop
// sequence). Not for other files.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tavrik/byte_pump.h"
#include "tavrik/child_process.h"
#include "tavrik/errors.h"
#include "tavrik/exec_scheduler.h"
#include "tavrik/job_input.h"
#include "tavrik/job_source.h"
#include "tavrik/progress.h"
#include "tavrik/refill_pacer.h"
#include "tavrik/stop_signals.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli::exec_detail {

using Clock = std::chrono::steady_clock;

// The timer slack of the loop: its waits for refills are tens of microseconds.
inline constexpr unsigned long fine_timer_slack_ns = 1000;

inline std::string os_error(int err) {
    return std::strerror(err);
}

// Writes all of data to fd. A wait for the output (full, or interrupted) asks keep_waiting
// whether to go on. Returns 0, an errno, or -1 when keep_waiting gave up.
int write_all(int fd, const char* data, size_t size, const BytePump::KeepWaiting& keep_waiting);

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
std::string shell_quoted(const std::vector<std::string>& words);

// The command's words with {#}, {%} and (when input_path is set) {} replaced.
std::vector<std::string> command_for(const std::vector<std::string>& command, size_t number,
                                     size_t slot, const std::string& input_path);

// The TAVRIK_ variables of a job.
std::vector<std::string> job_environment(const Job& job, const std::string& input_name, size_t slot,
                                         size_t count);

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

struct Child {
    Job job;          // as handed out: a retry starts from this copy
    unsigned run = 1; // 1 for the first run, 2 for the first retry, ...
    size_t slot = 0;  // 1..jobs
    pid_t pid = -1;
    InputPath input_path;  // --cat, --fifo
    UniqueFd input;        // our end of the pipe or FIFO the command reads; closed once fed
    bool draining = false; // --fifo: all written, waiting for the command to read it
    RefillPacer pacer;     // when to top up the full input pipe
    std::optional<Clock::time_point> refill; // set while the pipe is left alone
    JobInput feed;
    UniqueFd output; // collected stdout (a file), or with line_buffer our end of its pipe
    // --results: collected stderr, and the files both are kept in once the command has ended.
    UniqueFd errors, kept_output, kept_errors;
    std::string kept_dir;
    std::optional<LineTagger> tagger; // line_buffer with --tag
    std::string partial;              // line_buffer: an unfinished last line
    uint64_t received = 0;            // line_buffer: bytes of output
    UniqueFd pidfd;                   // readable once it exits; absent without pidfd_open
    bool exit_seen = false;           // its pidfd turned readable: waitpid will find it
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

// "job 3 (partition 2, bytes 100-200)".
std::string describe(const Job& job);
inline std::string describe(const Child& c) {
    return describe(c.job);
}

// What the parts below report to the scheduler that owns them.
class JobEvents {
  public:
    virtual void job_failed(const std::string& message) = 0; // a job failed for good
    virtual void tool_failed(const std::string& message) = 0;
    // Our output is lost: its reader has gone, or a stop signal's sequence ran out while it took
    // nothing (no message), or writing failed (a message). stop_commands: stop the rest.
    virtual void output_lost(const std::string& message, bool stop_commands) = 0;
    // Asked while our output is full: whether to go on waiting.
    virtual bool keep_writing() = 0;

  protected:
    ~JobEvents() = default;
};

// The input side: gives each command its job's bytes (through its pipe, or a file or FIFO named
// by {}), a pipe's worth at a time, paced so that full pipes are left alone.
class InputFeeder {
  public:
    InputFeeder(const ExecRequest& request, JobEvents& events) : req_(request), events_(events) {}

    // Before the command starts: the file of --cat (written whole) or the FIFO of --fifo.
    void prepare(Child& c);
    // Sends what the pipe takes; closes it once all is through or the command stopped reading.
    void feed(Child& c);
    // What to wait for: room in c's pipe (a descriptor for POLLOUT, or -1) or a refill's time.
    int writable_fd(const Child& c) const;
    std::optional<Clock::time_point> refill_time(const Child& c) const;
    // After a wait: refills that are due, FIFOs that have been read out.
    void after_wait(std::vector<std::unique_ptr<Child>>& active);
    bool polls(const Child& c) const { return c.draining; } // a FIFO being read out
    uint64_t fed() const { return fed_; }

  private:
    void check_drained(Child& c);

    const ExecRequest& req_;
    JobEvents& events_;
    uint64_t fed_ = 0;
};

// The output side: each command's collected output written out in one piece (tagged with
// --tag; in job order with -k), whole lines as they come with --line-buffer, --results kept in
// DIR, and the joblog.
class ExecOutput {
  public:
    ExecOutput(const ExecRequest& request, Progress& progress, JobEvents& events)
        : req_(request), progress_(progress), events_(events) {}
    ~ExecOutput();
    ExecOutput(const ExecOutput&) = delete;
    ExecOutput& operator=(const ExecOutput&) = delete;

    void open_joblog();
    void close_joblog(); // a failure to write it is reported
    void log_run(const Child& c, int status);
    // --line-buffer: the whole lines written so far; at the end, the rest.
    void read_lines(Child& c, bool to_the_end);
    // --results: stderr on to ours, every run's; both outputs into DIR/N once the job is done.
    void pass_on_errors(const Child& c);
    void keep_results(Child& c);
    // A job is done: its output goes out now, or in its turn with -k. An empty descriptor is
    // an output that was dropped.
    void finished(UniqueFd output, size_t index);
    // After a stop some jobs never ran; the outputs that exist still go out in order.
    void emit_remaining();
    bool lost() const { return lost_; }

  private:
    void emit(UniqueFd& output, size_t index);
    void joblog_failed(int err);

    const ExecRequest& req_;
    Progress& progress_;
    JobEvents& events_;
    std::FILE* joblog_ = nullptr;
    // Keep-order: finished jobs not yet written.
    std::map<size_t, UniqueFd> waiting_;
    size_t next_to_emit_ = 0;
    bool lost_ = false;
};

// How commands are stopped: the stop signals we receive, the stop sequence (--termseq) of each
// command being stopped, and --timeout.
class StopSequence {
  public:
    explicit StopSequence(const ExecRequest& request) : req_(request) {}

    int wake_fd() const { return signals_.wake_fd(); }
    // A stop signal that arrived since the last call, to be passed on; 0 when none did.
    int take_signal();
    int signal() const { return signal_; } // the first stop signal received, or 0
    // After a signal, once its sequence has run its course: stop waiting for our output.
    bool output_given_up() const { return output_deadline_ && Clock::now() >= *output_deadline_; }

    // Sends sig to c's process group and starts its sequence, unless one runs already.
    void begin(Child& c, int sig) const;
    // Times c out if its deadline has passed, and sends the steps that are due.
    void advance(Child& c, Clock::time_point now) const;
    // When advance has something to do for c next.
    std::optional<Clock::time_point> next_due(const Child& c) const;

  private:
    const ExecRequest& req_;
    StopSignals signals_;
    int signal_ = 0;
    std::optional<Clock::time_point> output_deadline_;
    sig_atomic_t seen_ = 0;
};

class Scheduler final : JobEvents {
  public:
    Scheduler(ExecRequest& request, Progress& progress)
        : req_(request), source_(*request.source), progress_(progress), input_(request, *this),
          output_(request, progress, *this), stop_(request),
          environment_(environment_without_job()), slots_(std::max<size_t>(1, request.jobs)) {
        if (!req_.joblog.empty()) output_.open_joblog();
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
    void note_unrun() const;
    int exit_status() const;

    bool start(Pending& pending);
    void finish(Child& c, int status);
    std::string failure_of(const Child& c, int status) const;
    void report(const std::string& message);
    void stop_running(int sig);
    void wait_for_all();
    void show_progress();

    // JobEvents
    void job_failed(const std::string& message) override;
    void tool_failed(const std::string& message) override;
    void output_lost(const std::string& message, bool stop_commands) override;
    bool keep_writing() override;

    ExecRequest& req_;
    JobSource& source_;
    Progress& progress_;
    InputFeeder input_;
    ExecOutput output_;
    StopSequence stop_;
    const std::vector<std::string> environment_;
    std::vector<bool> slots_; // busy slots; slot k is slots_[k - 1]
    std::vector<std::unique_ptr<Child>> active_;
    std::vector<Pending> retries_;
    std::optional<Pending> next_;       // handed out by the source, not started yet
    bool short_of_descriptors_ = false; // start nothing until a command ends
    size_t started_ = 0, finished_ = 0;
    Clock::time_point began_ = Clock::now();

    struct Ready {
        enum Kind { wake, source, input, output, exit } kind;
        Child* child;
    };
    std::vector<pollfd> fds_;
    std::vector<Ready> ready_;

    bool stopping_ = false;      // start nothing new
    size_t failed_jobs_ = 0;     // jobs that failed for good
    int first_failure_ = 0;      // --halt: the exit status the first of them stands for
    bool tool_failed_ = false;   // the tool itself failed (output, descriptors, ...)
    int cannot_run_ = 0;         // 126 or 127 once the command could not be started
    bool input_changed_ = false; // the input file changed, and it has been said
};

} // namespace tavrik::cli::exec_detail
