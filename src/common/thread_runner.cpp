#include "common/thread_runner.h"

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace tavrik {

unsigned thread_count(unsigned threads) noexcept {
    if (threads != 0) return threads;
    // The cores this thread may run on (taskset, cgroups' cpusets), not all the machine has.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

namespace {

// A new thread may be queued on the core of the thread that made it, which then keeps that core
// busy with its own work: the two ran one after the other (CPU time equal to wall time, on
// a virtual machine whose other cores were idle). Helpers are kept off the caller's core when
// the caller may run on enough others for all of them; the scheduler still picks among those.
// With more helpers than other cores, none is restricted: the caller's core is needed once the
// caller's own work is done.
bool cores_for_helpers(size_t helpers, cpu_set_t& cores) noexcept {
    if (helpers == 0 || sched_getaffinity(0, sizeof cores, &cores) != 0) return false;
    const int here = sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &cores)) return false;
    CPU_CLR(here, &cores);
    return static_cast<size_t>(CPU_COUNT(&cores)) >= helpers;
}

} // namespace

void run_on_threads(size_t parts, const std::function<void(size_t)>& work) {
    // Room for every thread first: once one runs, nothing may throw before it is joined.
    std::vector<std::thread> threads;
    threads.reserve(parts);
    cpu_set_t cores{};
    const bool restrict_helpers = cores_for_helpers(parts == 0 ? 0 : parts - 1, cores);
    for (size_t k = 1; k < parts; ++k) {
        try {
            threads.emplace_back(work, k);
            if (restrict_helpers)
                (void)pthread_setaffinity_np(threads.back().native_handle(), sizeof cores, &cores);
        } catch (...) {
            work(k); // no thread to be had (or no memory for one): run it here
        }
    }
    if (parts != 0) work(0);
    for (std::thread& t : threads)
        t.join();
}

} // namespace tavrik
