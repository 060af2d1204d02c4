// The call guard around every exported body that can fail: it clears the thread's error on
// entry and turns anything that escapes the body into the function's failure value and message.
// Nothing is thrown, logged or aborted across the C boundary.
#pragma once

#include <new>
#include <string_view>

#include "ffi/last_error.h"

namespace tavrik {

namespace testing {
// Test-only seam: called inside the guard, after the error is cleared and before the body, with
// the function's guard name. A hook that throws simulates an internal failure in that body.
using GuardHook = void (*)(std::string_view function_name);
void set_guard_hook(GuardHook hook) noexcept;
GuardHook guard_hook() noexcept;
} // namespace testing

template <class R, class Body>
R guarded(std::string_view name, R failure_value, Body&& body) noexcept {
    try {
        clear_error();
        if (auto hook = testing::guard_hook()) hook(name);
        return body();
    } catch (const std::bad_alloc&) {
        detail::set_error_or_abort("internal error: out of memory in ", name,
                                   ErrorKind::OutOfMemory);
    } catch (...) {
        detail::set_error_or_abort("internal error: panic in ", name, ErrorKind::Internal);
    }
    return failure_value;
}

} // namespace tavrik
