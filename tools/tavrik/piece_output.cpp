/*
 * Delivers pieces to files, to one filter command at a time, or to several commands fed by worker
 * threads, all behind PieceOutput. For each piece the caller runs begin(), then write() and
 * write_range() in output order, then end(); finish() follows the last piece. FilterRun owns a
 * child process and its pipe, and both filter outputs are built on it. With several workers a
 * command's failure surfaces later, from end() of a following piece or from finish().
 */
#include "tavrik/piece_output.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tavrik/byte_pump.h"
#include "tavrik/child_process.h"
#include "tavrik/errors.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

namespace {

// Writes all of data to fd, waiting as needed. False when the reader has gone (EPIPE).
bool write_all(int fd, const char* data, size_t len, const std::string& name) {
    while (len > 0) {
        const ssize_t w = ::write(fd, data, len);
        // An interrupted call wrote nothing and is simply repeated; a short write moves data and
        // len on by what was taken.
        if (w < 0 && errno == EINTR) continue;
        // EPIPE is seen here only while SIGPIPE is ignored or blocked, since the signal's default
        // action ends the process.
        if (w < 0 && errno == EPIPE) return false;
        if (w < 0) work_error("writing " + name + ": " + std::strerror(errno));
        data += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

// Pumps [start, end) of fd into out. False when out's reader has gone.
bool pump_range(int fd, uint64_t start, uint64_t end, int out, const std::string& input,
                const std::string& name) {
    BytePump pump(fd, start, end);
    switch (pump.pump(out, true)) {
    case BytePump::Outcome::done:
        return true;
    case BytePump::Outcome::output_closed:
        return false;
    case BytePump::Outcome::source_ended:
        work_error(input + ": the file ended early");
    default:
        work_error("writing " + name + ": " + std::strerror(pump.error()));
    }
}

class PieceFiles final : public PieceOutput {
  public:
    explicit PieceFiles(const OutputGuard& guard) : guard_(guard) {}
    ~PieceFiles() override {
        // Without keep(), every file this object opened is removed, including those already
        // completed by end().
        if (kept_) return;
        out_.reset();
        for (const std::string& name : created_)
            ::unlink(name.c_str());
    }

    void begin(const std::string& name) override {
        out_ = guard_.create(name, O_WRONLY);
        // Recorded only after create() has returned. If the guard refuses a name because it is the
        // input, that name is not in the list and the destructor does not unlink the input.
        created_.push_back(name);
        name_ = name;
    }
    void write(const char* data, size_t len) override {
        // write_all() reports a vanished reader as false rather than as an error. For a filter
        // that is acceptable, but an output path, a FIFO for example, must take the whole piece,
        // so here it is a failure.
        if (!write_all(out_.get(), data, len, name_))
            work_error("writing " + name_ + ": " + std::strerror(EPIPE));
    }
    void write_range(int fd, uint64_t start, uint64_t end, const std::string& input) override {
        if (!pump_range(fd, start, end, out_.get(), input, name_))
            work_error("writing " + name_ + ": " + std::strerror(EPIPE));
    }
    void end() override {
        // Some file systems report a failed write only at close, so the result is checked.
        // release() gives up ownership first, so the descriptor is not closed a second time.
        if (::close(out_.release()) != 0)
            work_error("writing " + name_ + ": " + std::strerror(errno));
    }
    void finish() override {}
    void keep() override { kept_ = true; }

  private:
    // Held by reference: the guard must outlive this object.
    const OutputGuard& guard_;
    UniqueFd out_;
    std::string name_;
    std::vector<std::string> created_;
    bool kept_ = false;
};

// One run of the filter command, reading a piece on its standard input. The owner of the
// child: letting go closes the pipe and waits for it.
class FilterRun {
  public:
    FilterRun(const std::string& command, const std::string& name) : name_(name) {
        int ends[2];
        // Close-on-exec keeps the write end out of commands started by other threads. A copy held
        // there would keep this command from seeing the end of its input.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            work_error(std::string("cannot create a pipe: ") + std::strerror(errno));
        // Closed when the constructor returns, leaving the read end to the child alone; otherwise
        // a write after the child has quit would not fail with EPIPE.
        UniqueFd read_end(ends[0]);
        input_ = UniqueFd(ends[1]);
        std::vector<std::string> env;
        // An inherited FILE is dropped so that the piece's name is the only value the command can
        // see.
        for (std::string& v : environment_without_job())
            if (!v.starts_with("FILE=")) env.push_back(std::move(v));
        env.push_back("FILE=" + name);
        if (const int rc = spawn_command({"sh", "-c", command}, env, read_end.get(), STDOUT_FILENO,
                                         STDERR_FILENO, pid_, false);
            rc != 0)
            work_error("--filter: cannot start sh: " + std::string(std::strerror(rc)));
    }
    ~FilterRun() {
        input_.reset();
        // finish() leaves pid_ at -1, so this waits only when the run was abandoned, for example
        // by an exception, and no child is left unreaped.
        if (pid_ > 0) wait();
    }
    FilterRun(const FilterRun&) = delete;
    FilterRun& operator=(const FilterRun&) = delete;

    void write(const char* data, size_t len) {
        // Once the command stops reading, the rest of the piece is dropped without an error, and
        // finish() judges the run by its exit status alone.
        if (open_ && !write_all(input_.get(), data, len, "--filter input for " + name_))
            open_ = false;
    }
    void write_range(int fd, uint64_t start, uint64_t end, const std::string& input) {
        if (open_ &&
            !pump_range(fd, start, end, input_.get(), input, "--filter input for " + name_))
            open_ = false;
    }
    // Ends the input and waits; ends the tool when the command failed. A command that stopped
    // reading early is fine (as with split's filters), and so is one killed by SIGPIPE.
    void finish(const std::string& command) {
        // The pipe must be closed before waiting: a command that reads to the end of its input
        // would otherwise never exit, and both sides would wait forever.
        input_.reset();
        const int status = wait();
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            work_error("--filter '" + command + "' exited with status " +
                       std::to_string(WEXITSTATUS(status)) + " for " + name_);
        if (WIFSIGNALED(status) && WTERMSIG(status) != SIGPIPE)
            work_error("--filter '" + command + "' was killed by signal " +
                       std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                       ") for " + name_);
    }

  private:
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Marks the child as reaped, so the destructor does not wait for a process number that may
        // since have been reused.
        pid_ = -1;
        return status;
    }

    std::string name_;
    UniqueFd input_;
    pid_t pid_ = -1;
    bool open_ = true;
};

// One command at a time, the piece streamed into it as it is read.
class OneFilter final : public PieceOutput {
  public:
    explicit OneFilter(std::string command) : command_(std::move(command)) {}

    void begin(const std::string& name) override { run_.emplace(command_, name); }
    void write(const char* data, size_t len) override { run_->write(data, len); }
    void write_range(int fd, uint64_t start, uint64_t end, const std::string& input) override {
        run_->write_range(fd, start, end, input);
    }
    void end() override {
        // Waiting here means that a piece's command has ended before the next one starts, which
        // keeps their outputs in piece order.
        run_->finish(command_);
        run_.reset();
    }
    void finish() override {}

  private:
    std::string command_;
    std::optional<FilterRun> run_;
};

// A piece waiting for a command: bytes, and ranges of the input file.
struct Segment {
    // A segment is one kind or the other: fd of -1 means bytes holds the data, otherwise fd, start
    // and end name a range and bytes stays empty.
    std::string bytes;
    int fd = -1;
    uint64_t start = 0, end = 0;
    std::string input;
};
struct WaitingPiece {
    std::string name;
    std::vector<Segment> segments;
};

// `jobs` commands at once, fed by as many threads; at most one piece waits for a free one.
class ManyFilters final : public PieceOutput {
  public:
    ManyFilters(std::string command, size_t jobs) : command_(std::move(command)) {
        for (size_t i = 0; i < jobs; ++i)
            workers_.emplace_back([this] { work(); });
    }
    ~ManyFilters() override { stop(); }

    void begin(const std::string& name) override { piece_ = WaitingPiece{name, {}}; }
    void write(const char* data, size_t len) override {
        // Consecutive writes grow one segment, and a new one starts only after a range, so write,
        // write, write_range, write makes three segments in their original order.
        if (piece_.segments.empty() || piece_.segments.back().fd >= 0)
            piece_.segments.emplace_back();
        piece_.segments.back().bytes.append(data, len);
    }
    void write_range(int fd, uint64_t start, uint64_t end, const std::string& input) override {
        // Only the offsets are stored, so fd must stay open until the piece's command has read it,
        // which may be as late as finish().
        piece_.segments.push_back(Segment{{}, fd, start, end, input});
    }
    void end() override {
        std::unique_lock lock(mutex_);
        // Holding the caller until the queue is empty bounds the memory used by waiting pieces. A
        // failure also ends the wait, so the caller learns of it before queuing more.
        changed_.wait(lock, [&] { return waiting_.empty() || !error_.empty(); });
        if (!error_.empty()) work_error(error_);
        waiting_.push_back(std::move(piece_));
        // The caller and the workers wait on the same condition variable for different things, so
        // waking just one thread could pick one that cannot proceed.
        changed_.notify_all();
    }
    void finish() override {
        stop();
        // Read without the lock, which is fine once stop() has joined the workers.
        if (!error_.empty()) work_error(error_);
    }

  private:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        }
        // joinable() lets the destructor call this again after finish() has already joined the
        // threads.
        for (std::thread& t : workers_)
            if (t.joinable()) t.join();
    }

    void work() {
        for (;;) {
            WaitingPiece piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
                // Closing alone does not end a worker: a piece still queued is taken and run
                // first, so the last piece is not lost when finish() follows its end() at once.
                if (waiting_.empty()) return;
                piece = std::move(waiting_.front());
                waiting_.pop_front();
                changed_.notify_all();
            }
            std::string error;
            // An exception leaving a thread's function would terminate the process, so the message
            // is kept and raised later in the caller's thread.
            try {
                FilterRun run(command_, piece.name);
                for (const Segment& s : piece.segments) {
                    if (s.fd >= 0)
                        run.write_range(s.fd, s.start, s.end, s.input);
                    else
                        run.write(s.bytes.data(), s.bytes.size());
                }
                run.finish(command_);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (!error.empty()) {
                std::lock_guard lock(mutex_);
                // The first failure is the one reported. It is set under the same lock that end()
                // holds while testing it, so no piece is queued after the queue is cleared.
                if (error_.empty()) error_ = error;
                waiting_.clear(); // no more commands once one has failed
                closed_ = true;
                changed_.notify_all();
            }
        }
    }

    std::string command_;
    WaitingPiece piece_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WaitingPiece> waiting_;
    bool closed_ = false;
    std::string error_;
    std::vector<std::thread> workers_;
};

} // namespace

std::unique_ptr<PieceOutput> piece_files(const OutputGuard& guard) {
    return std::make_unique<PieceFiles>(guard);
}

std::unique_ptr<PieceOutput> piece_filters(const std::string& command, size_t jobs) {
    // A job count of zero is treated as one.
    if (jobs <= 1) return std::make_unique<OneFilter>(command);
    return std::make_unique<ManyFilters>(command, jobs);
}

} // namespace tavrik::cli
