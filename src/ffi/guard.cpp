/*
 * Holds the guard's hook per thread: setting it affects only the calling thread.
 */
#include "ffi/guard.h"

namespace tavrik::testing {
namespace {
thread_local GuardHook t_hook = nullptr;
}
void set_guard_hook(GuardHook hook) noexcept {
    t_hook = hook;
}
GuardHook guard_hook() noexcept {
    return t_hook;
}
} // namespace tavrik::testing
