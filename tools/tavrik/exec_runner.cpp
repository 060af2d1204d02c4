/*
 * Runs one command per byte range of a file, several at once, sending each its range through a
 * pipe on standard input and copying its standard output to ours when it exits. One thread does it
 * all: Runner::run() loops through starting children, polling their pipes and pidfds, feeding
 * whichever pipes have room, and reaping exits. Output goes to a temporary file per child first,
 * so the outputs of different commands do not mix. Failures set flags that the loop reads before
 * it starts more work, and it ends only when no child is left.
 */
#include "tavrik/exec_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "tavrik/errors.h"

extern char** environ;

namespace tavrik::cli {

namespace {

constexpr size_t block_bytes = size_t{1} << 20; // largest single transfer into a pipe
constexpr int pipe_bytes = 1 << 20;             // asked-for pipe capacity (best effort)

std::string os_error(int err) {
    return std::strerror(err);
}

// Sole owner of a descriptor: it can be moved but not copied, so two objects never close the same
// number.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The self-check matters: without it, moving an object onto itself would close the descriptor
    // it is meant to keep.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    // Zero counts as open, because 0 is a valid descriptor number; only negative values mean
    // "none".
    explicit operator bool() const { return fd_ >= 0; }
    // Setting -1 makes a second call do nothing. The loop relies on that: stop_running(), feed()
    // and finish() may each reset the same input.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Ties the init and destroy calls to a scope, so each return path of start() releases the object;
// a copy would destroy it twice.
struct SpawnActions {
    posix_spawn_file_actions_t value;
    SpawnActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// An unlinked file in $TMPDIR (or /tmp) that vanishes when its descriptor closes.
Fd temporary_file() {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    // O_TMPFILE creates a file that never has a name. Where that fails, the code below makes a
    // named file and unlinks it straight away.
    Fd fd(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string name = std::string(dir) + "/tavrik-exec-XXXXXX";
    // mkostemp writes the chosen name over the X's in place, and the unlink that follows needs
    // that changed string.
    fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        work_error("cannot create a temporary file in " + std::string(dir) + ": " +
                   os_error(errno));
    ::unlink(name.c_str());
    return fd;
}

Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A failed call gives a negative value and so an empty Fd, which makes run() look for this
    // child's exit on a short timer.
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Fd();
#endif
}

bool wait_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// Copies the whole of from (a regular file) to to. Returns 0 or an errno value.
int copy_out(int from, int to) {
    struct stat st {};
    if (::fstat(from, &st) != 0) return errno;
    // An explicit offset is needed because the command wrote through a duplicate of this
    // descriptor and the two share one file position, now past the written data. sendfile and
    // pread with an offset ignore that position.
    off_t offset = 0;
    while (offset < st.st_size) {
        const ssize_t n = ::sendfile(to, from, &offset, static_cast<size_t>(st.st_size - offset));
        if (n > 0) continue;
        if (n == 0) return 0; // the file is shorter than it was a moment ago
        if (errno == EINTR) continue;
        // Our standard output may be non-blocking, so a full pipe or terminal is waited for and
        // not treated as an error.
        if (errno == EAGAIN && wait_writable(to)) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // Some outputs do not take sendfile; copy through a buffer instead.
        std::vector<char> buf(1 << 16);
        // Carries on from where sendfile got to, since offset counts the bytes already sent, and
        // reads until end of file without using st_size.
        for (;;) {
            const ssize_t r = ::pread(from, buf.data(), buf.size(), offset);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) return 0;
            offset += r;
            for (ssize_t done = 0; done < r;) {
                const ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(r - done));
                if (w > 0)
                    done += w;
                else if (errno == EINTR || (errno == EAGAIN && wait_writable(to)))
                    continue;
                else
                    return errno;
            }
        }
    }
    return 0;
}

// One running command with its descriptors. It lives behind a unique_ptr, so its address stays the
// same when active_ grows or shrinks, and run() can keep plain pointers to it while it handles one
// poll.
struct Child {
    size_t index = 0;
    ByteRange range{};
    pid_t pid = -1;
    Fd input;            // write end of the pipe on the command's stdin
    Fd output;           // temporary file holding the command's stdout
    Fd pidfd;            // readable once the command exits; absent on kernels without pidfd_open
    uint64_t offset = 0; // next file offset to send
    std::vector<char> buffer; // used only when splice is unavailable
    // Bytes from buffer_pos up to buffered have been read from the file but not yet written to the
    // pipe; equal values mean the buffer is empty.
    size_t buffered = 0, buffer_pos = 0;
};

class Runner {
  public:
    Runner(const ExecRequest& request, Progress& progress)
        : req_(request), progress_(progress), outputs_(request.ranges.size()) {
        // Opened once and shared by all children. Each read passes its own offset, so they do not
        // disturb each other's position.
        file_ = Fd(::open(req_.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file_) work_error(req_.path + ": " + os_error(errno));
        for (const ByteRange& r : req_.ranges)
            total_ += r.end - r.start;
        build_environment();
    }

    int run();

  private:
    void build_environment();
    void start(size_t index);
    void feed(Child& c);
    bool feed_by_copy(Child& c);
    void finish(Child& c, int status);
    void emit(Fd& output);
    void fail(const std::string& message);
    void stop_running();
    void show_progress(bool force);
    std::string describe(const Child& c) const;

    const ExecRequest& req_;
    Progress& progress_;
    Fd file_;
    std::vector<std::string> environment_;
    std::vector<std::unique_ptr<Child>> active_;
    std::vector<std::optional<Fd>> outputs_; // finished outputs waiting for their turn
    // With keep_order, every output below this index has been handled; without it, the value stays
    // 0 until the loop ends and outputs_ stays empty.
    size_t next_to_emit_ = 0;
    size_t finished_ = 0;
    uint64_t total_ = 0, fed_ = 0;
    // Shared by all children: the first splice that is refused as unsupported switches the whole
    // run to copying.
    bool use_splice_ = true;
    bool stopping_ = false; // start nothing new
    bool failed_ = false;
    bool output_broken_ = false;
};

// Drops inherited values of the three variables that start() appends. Otherwise the environment
// would hold duplicates, and a lookup that takes the first match would return the old value.
void Runner::build_environment() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("TAVRIK_PARTITION=") || v.starts_with("TAVRIK_START=") ||
            v.starts_with("TAVRIK_END="))
            continue;
        environment_.emplace_back(v);
    }
}

std::string Runner::describe(const Child& c) const {
    return "partition " + std::to_string(c.index) + " (bytes " + std::to_string(c.range.start) +
           "-" + std::to_string(c.range.end) + ")";
}

// Records and reports a failure. Only fail_fast makes it stop the others; otherwise they go on,
// and the failure shows up in the exit status at the end.
void Runner::fail(const std::string& message) {
    failed_ = true;
    progress_.clear();
    std::fprintf(stderr, "tavrik: %s\n", message.c_str());
    if (req_.fail_fast) stop_running();
}

// Sets stopping_ first, so that finish() can tell a death by our SIGTERM from a real failure. It
// does not wait: run() keeps looping until the signalled children have been reaped.
void Runner::stop_running() {
    stopping_ = true;
    for (auto& c : active_) {
        c->input.reset();
        ::kill(c->pid, SIGTERM);
    }
}

void Runner::start(size_t index) {
    auto c = std::make_unique<Child>();
    c->index = index;
    c->range = req_.ranges[index];
    c->offset = c->range.start;

    int ends[2];
    // Close-on-exec keeps the write end out of commands started later. If one inherited it, this
    // command would not see the end of its input until that other one had closed it too.
    if (::pipe2(ends, O_CLOEXEC) != 0) work_error("cannot create a pipe: " + os_error(errno));
    // Our copy of the read end closes when start() returns. If it stayed open, writing after the
    // command stopped reading would fill the pipe and never give EPIPE.
    Fd read_end(ends[0]);
    c->input = Fd(ends[1]);
    // Only our end is non-blocking: the command reads its stdin the ordinary way.
    ::fcntl(c->input.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(c->input.get(), F_SETPIPE_SZ, pipe_bytes);
    c->output = temporary_file();

    std::vector<std::string> env = environment_;
    env.push_back("TAVRIK_PARTITION=" + std::to_string(index));
    env.push_back("TAVRIK_START=" + std::to_string(c->range.start));
    env.push_back("TAVRIK_END=" + std::to_string(c->range.end));
    // The pointers are taken only after the last push_back to env, because growing that vector may
    // move the strings. Both env and args must live until posix_spawnp has returned.
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = req_.command;
    std::vector<char*> argv;
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    SpawnActions actions;
    // The duplicates made here do not carry close-on-exec, so the command keeps just these as its
    // standard input and output while the originals close on exec.
    posix_spawn_file_actions_adddup2(&actions.value, read_end.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.value, c->output.get(), STDOUT_FILENO);
    // The tool ignores SIGPIPE; the command must get the ordinary default back, and an empty
    // signal mask.
    SpawnAttributes attrs;
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attrs.value, &defaults);
    posix_spawnattr_setsigmask(&attrs.value, &mask);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&attrs.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Returns the error number directly instead of setting errno, hence os_error(rc) below.
    const int rc =
        ::posix_spawnp(&c->pid, argv[0], &actions.value, &attrs.value, argv.data(), envp.data());
    if (rc != 0) {
        // Every other partition would fail the same way: report once and start nothing more.
        fail("cannot run '" + req_.command[0] + "': " + os_error(rc));
        // Set even without fail_fast. Unlike stop_running(), this sends no signal, so commands
        // already running may finish.
        stopping_ = true;
        return;
    }
    // The pid cannot be reused before waitpid collects the child, so this refers to the right
    // process even if it has already exited.
    c->pidfd = open_pidfd(c->pid);
    // An empty range has nothing to send, so the command sees the end of its input at once.
    if (c->range.start == c->range.end) c->input.reset();
    active_.push_back(std::move(c));
}

// The fallback for feed(). Returns true when the input is over, whether sent, failed or no longer
// read, and false when the pipe is full and the rest must wait for the next POLLOUT.
bool Runner::feed_by_copy(Child& c) {
    if (c.buffer.empty()) c.buffer.resize(1 << 16);
    for (;;) {
        if (c.buffer_pos == c.buffered) {
            if (c.offset == c.range.end) return true;
            // Never reads past the range: for 100000 bytes and the 65536-byte buffer, the first
            // read asks for 65536 and the second for 34464.
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(c.buffer.size(), c.range.end - c.offset));
            const ssize_t r =
                ::pread(file_.get(), c.buffer.data(), want, static_cast<off_t>(c.offset));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                fail(describe(c) + ": " +
                     (r == 0 ? std::string("the file ended early") : os_error(errno)));
                return true;
            }
            c.offset += static_cast<uint64_t>(r);
            c.buffered = static_cast<size_t>(r);
            c.buffer_pos = 0;
        }
        const ssize_t w =
            ::write(c.input.get(), c.buffer.data() + c.buffer_pos, c.buffered - c.buffer_pos);
        if (w > 0) {
            c.buffer_pos += static_cast<size_t>(w);
            fed_ += static_cast<uint64_t>(w);
            continue;
        }
        if (errno == EINTR) continue;
        // The unwritten part stays in the buffer; c.offset has already moved past it, so the next
        // call must write it before reading more.
        if (errno == EAGAIN) return false;
        return true; // EPIPE: the command stopped reading
    }
}

// Sends as much of the range as the pipe takes without blocking; closes the pipe once the range
// is through or the command has stopped reading.
void Runner::feed(Child& c) {
    bool done = false;
    while (!done && use_splice_) {
        if (c.offset == c.range.end) {
            done = true;
            break;
        }
        // splice advances the offset it is given, so it gets a copy, and c.offset moves only by
        // what was really transferred.
        loff_t off = static_cast<loff_t>(c.offset);
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(block_bytes, c.range.end - c.offset));
        const ssize_t n = ::splice(file_.get(), &off, c.input.get(), nullptr, want,
                                   SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (n > 0) {
            c.offset += static_cast<uint64_t>(n);
            fed_ += static_cast<uint64_t>(n);
        } else if (n == 0) {
            fail(describe(c) + ": the file ended early");
            done = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            // The pipe is full. It stays open, and run() calls again once poll reports room.
            return;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // Ends the loop with done still false, so feed_by_copy() takes over from the same
            // c.offset and no byte is lost or sent twice.
            use_splice_ = false; // e.g. a file system without splice support
        } else if (errno == EPIPE) {
            // Not a failure: a command may stop reading early, and its exit status decides how it
            // is judged.
            done = true;
        } else {
            fail(describe(c) + ": " + os_error(errno));
            done = true;
        }
    }
    if (!done) done = feed_by_copy(c);
    if (done) c.input.reset();
}

void Runner::emit(Fd& output) {
    // After the first write error nothing more is written, so later outputs cannot follow a gap.
    if (output_broken_) return;
    progress_.clear(); // standard output may be the same terminal
    // This can block while our reader is slow, and no child is fed in the meantime.
    if (const int err = copy_out(output.get(), STDOUT_FILENO); err != 0) {
        output_broken_ = true;
        if (err == EPIPE) { // the reader has gone (| head): stop quietly
            failed_ = true;
            stop_running();
        } else {
            fail("writing output: " + os_error(err));
            stop_running();
        }
    }
    output.reset();
}

// Called once for each reaped child. A failed command's output is still passed on, just like a
// successful one's.
void Runner::finish(Child& c, int status) {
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
    // Emits the unbroken run of finished outputs. If partition 2 ends first it waits; when 0 ends,
    // only 0 goes out; when 1 ends, 1 and 2 go out together.
    while (next_to_emit_ < outputs_.size() && outputs_[next_to_emit_].has_value()) {
        emit(*outputs_[next_to_emit_]);
        outputs_[next_to_emit_].reset();
        ++next_to_emit_;
    }
}

void Runner::show_progress(bool force) {
    if (!progress_.active()) return;
    progress_.show("exec: " + std::to_string(finished_) + "/" + std::to_string(req_.ranges.size()) +
                       " partitions done, " + std::to_string(active_.size()) + " running, fed " +
                       percent_of(fed_, total_),
                   force);
}

int Runner::run() {
    size_t next = 0;
    // With 0 jobs nothing would start, and the loop would end at once as if all were done.
    const size_t jobs = std::max<size_t>(1, req_.jobs);
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, bool>> owners; // child, and whether the entry is its pidfd
    for (;;) {
        // The conditions are checked again before each start, because a failed start() sets
        // stopping_.
        while (!stopping_ && next < req_.ranges.size() && active_.size() < jobs)
            start(next++);
        if (active_.empty()) break;

        fds.clear();
        owners.clear();
        // One child without a pidfd is enough to set this. The wait is then 20 ms; otherwise it is
        // 200 ms while progress is shown, or without limit.
        bool polling_exits = false;
        for (auto& c : active_) {
            // A closed input gets no entry, so a child that has received everything is watched
            // only for its exit.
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
            // Pidfd entries serve only to wake poll; the waitpid loop below finds the exits
            // itself.
            if (fds[i].revents == 0 || owners[i].second) continue;
            // Checked again because feeding an earlier child may have failed and, with fail_fast,
            // closed every input since poll returned.
            if (owners[i].first->input) feed(*owners[i].first);
        }
        for (size_t i = 0; i < active_.size();) {
            Child& c = *active_[i];
            int status = 0;
            const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
            if (r == c.pid) {
                finish(c, status);
                // Destroys the child, so c must not be used afterwards. The index stays put
                // because the next child moves into this place.
                active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        show_progress(false);
    }
    // After a stop some partitions never ran; the outputs that exist still go out in order.
    for (; next_to_emit_ < outputs_.size(); ++next_to_emit_)
        if (outputs_[next_to_emit_].has_value()) emit(*outputs_[next_to_emit_]);
    progress_.clear();
    // next counts the partitions handed to start(): with 10 partitions and next at 4, it reports 6
    // of 10.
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
    Runner runner(request, progress);
    return runner.run();
}

} // namespace tavrik::cli
