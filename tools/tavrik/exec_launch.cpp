// Starting exec's jobs: the command's words and environment, its input (a pipe, or a file or
// FIFO named by {}), its output's destination, and --dry-run's listing of them.
#include "tavrik/exec_scheduler_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrik/child_process.h"
#include "tavrik/errors.h"

namespace tavrik::cli::exec_detail {

// Joins words into a line that a POSIX shell splits back into the same words. Used for the dry
// run, the joblog and the hint about sh -c.
std::string shell_quoted(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        // An empty word is not plain: unquoted it would vanish from the line, so it is written as
        // ''. Anything outside the listed characters is quoted, too.
        const bool plain =
            !w.empty() &&
            w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"
                                "KLMNOPQRSTUVWXYZ0123456789_-./=:,+%@") == std::string::npos;
        if (plain) {
            out += w;
            continue;
        }
        out += '\'';
        // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
        // escaped quote and opens them again: it's becomes 'it'\''s'.
        for (char c : w)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

// Fills in the fields for one run: with number 3 and slot 1, "out-{#}-{%}" becomes "out-3-1". The
// template is copied, since later jobs and retries need its fields again.
std::vector<std::string> command_for(const std::vector<std::string>& command, size_t number,
                                     size_t slot, const std::string& input_path) {
    std::vector<std::string> argv = command;
    // {} comes last so that an inserted path is not searched for {#} or {%}.
    const std::pair<std::string, std::string> fields[] = {
        {"{#}", std::to_string(number)}, {"{%}", std::to_string(slot)}, {"{}", input_path}};
    for (std::string& arg : argv) {
        for (const auto& [key, value] : fields) {
            // Without a path, when the command reads standard input, {} is left alone as an
            // ordinary argument.
            if (key == "{}" && input_path.empty()) continue;
            // The search resumes behind the inserted value. The dry run passes "{}" as the path,
            // and searching from the same place again would replace it with itself for ever.
            for (size_t at = arg.find(key); at != std::string::npos;
                 at = arg.find(key, at + value.size()))
                arg.replace(at, key.size(), value);
        }
    }
    return argv;
}

// TAVRIK_PARTITION counts from 0, whereas {#} and the results folders count from 1.
std::vector<std::string> job_environment(const Job& job, const std::string& input_name, size_t slot,
                                         size_t count) {
    std::vector<std::string> env{"TAVRIK_PARTITION=" + std::to_string(job.index),
                                 "TAVRIK_START=" + std::to_string(job.range.start),
                                 "TAVRIK_END=" + std::to_string(job.range.end),
                                 "TAVRIK_FILE=" + input_name,
                                 "TAVRIK_SLOT=" + std::to_string(slot)};
    // A count of 0 means the total is not known, so the variable is left out instead of giving a
    // wrong number.
    if (count != 0) env.push_back("TAVRIK_COUNT=" + std::to_string(count));
    return env;
}

// Creates DIR and DIR/name; returns DIR/name.
std::string results_folder(const std::string& dir, const std::string& name) {
    // The parent comes first, as mkdir creates one level only. An existing folder is fine: all
    // jobs share DIR, and a retry comes back to its own.
    for (const std::string& d : {dir, dir + "/" + name}) {
        if (::mkdir(d.c_str(), 0777) != 0 && errno != EEXIST)
            work_error("cannot create " + d + ": " + os_error(errno));
    }
    return dir + "/" + name;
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
        // Every later job would read the changed file too: none starts, and a job that never
        // ran is not a failed one. A job that read the change has said so already.
        if (!input_changed_) tool_failed(why + "; no more jobs are started");
        input_changed_ = true;
        stopping_ = true;
        return true;
    }
    UniqueFd stdin_fd, stdout_end;
    try {
        input_.prepare(*c);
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
        } else if (!req_.ungroup) {
            c->output = temporary_file();
        }
        if (!req_.results.empty()) {
            // The command writes where the tool's own outputs go; the tool copies them into
            // DIR, so that a full disk there is the tool's error, not the command's.
            c->kept_dir = results_folder(req_.results, std::to_string(c->job.index + 1));
            c->kept_output = req_.guard.create(c->kept_dir + "/stdout", O_WRONLY);
            c->kept_errors = req_.guard.create(c->kept_dir + "/stderr", O_WRONLY);
            c->errors = temporary_file();
        }
    } catch (const SystemError& e) {
        if ((e.error == EMFILE || e.error == ENFILE) && !active_.empty()) {
            short_of_descriptors_ = true;
            return false;
        }
        throw;
    }

    if (c->input)
        if (const int size = ::fcntl(c->input.get(), F_GETPIPE_SZ); size > 0)
            c->pacer = RefillPacer(static_cast<size_t>(size));
    std::vector<std::string> env = environment_;
    for (std::string& v : job_environment(c->job, req_.input_name, c->slot, source_.count()))
        env.push_back(std::move(v));
    const int out = stdout_end ? stdout_end.get() : req_.ungroup ? STDOUT_FILENO : c->output.get();
    c->started = Clock::now();
    c->started_epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The command gets the ordinary timer slack back, not the fine one the refills use.
    ::prctl(PR_SET_TIMERSLACK, 0);
    const int spawned =
        spawn_command(command_for(req_.command, c->job.index + 1, c->slot, c->input_path.path()),
                      env, stdin_fd.get(), out, c->errors ? c->errors.get() : -1, c->pid);
    ::prctl(PR_SET_TIMERSLACK, fine_timer_slack_ns);
    if (const int rc = spawned; rc != 0) {
        // Every other job would fail the same way: report once and start nothing more.
        cannot_run_ = rc == ENOENT ? exit_command_not_found : exit_cannot_execute;
        std::string hint;
        if (rc == ENOENT && req_.command.size() == 1 &&
            req_.command[0].find_first_of(" |&;<>()$`*?'\"") != std::string::npos)
            hint = "; to run it through a shell: -- sh -c " + shell_quoted({req_.command[0]});
        tool_failed("cannot run '" + req_.command[0] + "': " + os_error(rc) + hint);
        stopping_ = true;
        return true;
    }
    ++started_;
    slots_[c->slot - 1] = true;
    c->pidfd = open_pidfd(c->pid);
    // A wait of more than a century is a wait for ever; the clock cannot count 2^63 ns ahead.
    if (constexpr double century = 100.0 * 365 * 86400;
        req_.timeout_seconds > 0 && req_.timeout_seconds < century)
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
        tool_failed(e.what());
        stopping_ = true;
    }
    if (!stopping_ && !source_.error().empty()) {
        tool_failed(source_.error());
        stopping_ = true;
    }
}

} // namespace tavrik::cli::exec_detail

namespace tavrik::cli {

using namespace exec_detail;

// Goes through the source as a real run would, reading a stream to its end, but only prints each
// job.
int print_exec_plan(ExecRequest& request) {
    JobSource& source = *request.source;
    const std::string path = request.input_mode == InputMode::standard_input ? "" : "{}";
    while (!source.finished()) {
        // A source with a descriptor is waited for and read before its jobs are taken; a negative
        // one means there is nothing to wait for.
        if (const int fd = source.input_fd(); fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            source.read_input();
        }
        if (!source.error().empty()) work_error(source.error());
        while (std::optional<Job> job = source.next()) {
            // An estimate, since a real run takes whichever slot is free: with 4 jobs, index 5 is
            // shown in slot 5 % 4 + 1 = 2.
            const size_t slot = job->index % std::max<size_t>(1, request.jobs) + 1;
            std::string line;
            for (const std::string& v :
                 job_environment(*job, request.input_name, slot, source.count())) {
                // Only the value is quoted. With the name or the = inside quotes a shell would not
                // read the word as an assignment.
                const size_t eq = v.find('=');
                line += v.substr(0, eq + 1) + shell_quoted({v.substr(eq + 1)}) + ' ';
            }
            line += shell_quoted(command_for(request.command, job->index + 1, slot, path));
            std::printf("%s\n", line.c_str());
        }
    }
    if (!source.error().empty()) work_error(source.error());
    // printf buffers, so a full disk or a closed pipe may show only at this flush.
    return std::fflush(stdout) == 0 ? 0 : exit_failure;
}

} // namespace tavrik::cli
