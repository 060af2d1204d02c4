/*
 * Starts a child process with its standard streams on chosen descriptors, and makes the pipes and
 * unnamed files that can serve as those streams. Each pipe or file is opened close-on-exec, and
 * spawn_command duplicates the chosen descriptors onto 0, 1 and 2. Failure to make a pipe or a
 * file raises a system error, while spawn_command hands its error number back to the caller.
 */
#include "tavrik/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "tavrik/errors.h"

extern char** environ;

namespace tavrik::cli {

namespace {

constexpr int pipe_bytes = 1 << 20;

[[noreturn]] void pipe_failed(int err) {
    system_error(std::string("cannot create a pipe: ") + std::strerror(err), err);
}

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

// The NULL-terminated array of C strings that exec-style calls take. The strings are copied, as
// those calls take them as non-const.
class CStringArray {
  public:
    explicit CStringArray(const std::vector<std::string>& strings) : strings_(strings) {
        // The pointers go into the member copy, not the parameter, so strings_ must not change
        // afterwards and this object must outlive the call that uses the array.
        for (auto& s : strings_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

} // namespace

std::vector<std::string> environment_without_job() {
    // The "=" is part of each prefix, so TAVRIK_START=5 is dropped but a variable such as
    // TAVRIK_STARTED=5 is kept.
    static constexpr std::string_view per_job[] = {
        "TAVRIK_PARTITION=", "TAVRIK_START=", "TAVRIK_END=",
        "TAVRIK_FILE=",      "TAVRIK_SLOT=",  "TAVRIK_COUNT=",
    };
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (std::none_of(std::begin(per_job), std::end(per_job),
                         [&](std::string_view name) { return v.starts_with(name); }))
            out.emplace_back(v);
    }
    return out;
}

int spawn_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int stdin_fd, int stdout_fd, int stderr_fd, pid_t& pid, bool own_group) {
    SpawnActions actions;
    // The duplicates lose the close-on-exec flag, so the command keeps these while our O_CLOEXEC
    // originals close at exec. A pipe's write end left open in the command would keep its reader
    // from seeing end of file.
    posix_spawn_file_actions_adddup2(&actions.value, stdin_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.value, stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions.value, stderr_fd, STDERR_FILENO);
    // The tool ignores SIGPIPE; the command must get the ordinary default back, and an empty
    // signal mask.
    SpawnAttributes attrs;
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attrs.value, &defaults);
    posix_spawnattr_setsigmask(&attrs.value, &mask);
    // Group 0 means a new group whose id is the child's pid. It has no effect unless
    // POSIX_SPAWN_SETPGROUP is among the flags below.
    posix_spawnattr_setpgroup(&attrs.value, 0);
    posix_spawnattr_setflags(&attrs.value,
                             static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                (own_group ? POSIX_SPAWN_SETPGROUP : 0)));

    // argv must not be empty, as its first string is the program to run.
    CStringArray args(argv), envp(env);
    return ::posix_spawnp(&pid, args.get()[0], &actions.value, &attrs.value, args.get(),
                          envp.get());
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

InputPipe input_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) pipe_failed(errno);
    // The two ends have separate status flags, so making one non-blocking leaves the other
    // blocking.
    InputPipe p{UniqueFd(ends[0]), UniqueFd(ends[1])};
    ::fcntl(p.write_end.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(p.write_end.get(), F_SETPIPE_SZ, pipe_bytes);
    return p;
}

InputPipe output_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) pipe_failed(errno);
    InputPipe p{UniqueFd(ends[0]), UniqueFd(ends[1])};
    ::fcntl(p.read_end.get(), F_SETFL, O_NONBLOCK);
    return p;
}

std::string temporary_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}

UniqueFd temporary_file() {
    const std::string dir = temporary_directory();
    // O_TMPFILE takes a directory and creates a file without a name. Where that fails, a named
    // file is created and unlinked at once, living on through its descriptor.
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // Not const, because mkostemp writes the chosen name over the Xs.
    std::string name = dir + "/tavrik-exec-XXXXXX";
    fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    // errno is saved first, since building the message may overwrite it.
    if (!fd) {
        const int err = errno;
        system_error("cannot create a temporary file in " + dir + ": " + std::strerror(err), err);
    }
    ::unlink(name.c_str());
    return fd;
}

} // namespace tavrik::cli
