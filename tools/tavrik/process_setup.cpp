/*
 * Adjusts and queries the process through system calls; the two closed flags stay false until
 * hold_standard_descriptors runs.
 */
#include "tavrik/process_setup.h"

#include <algorithm>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace tavrik::cli {

namespace {

bool stdin_closed = false;
bool stdout_closed = false;

} // namespace

void hold_standard_descriptors() {
    // Both tests precede the loop, which makes closed descriptors look open.
    stdin_closed = ::fcntl(STDIN_FILENO, F_GETFD) == -1;
    stdout_closed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1;
    // open takes the lowest free descriptor, so going upwards fills fd itself.
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) ::open("/dev/null", O_RDWR);
    }
}

bool stdin_was_closed() {
    return stdin_closed;
}

bool stdout_was_closed() {
    return stdout_closed;
}

void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

size_t cpu_count() {
    cpu_set_t set;
    // Fails if the kernel's CPU mask outgrows cpu_set_t; hardware_concurrency may return 0, hence
    // the 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace tavrik::cli
