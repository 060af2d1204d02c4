#include "ffi/last_error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/internal_failure.h"
#include "tavrik.h"

namespace tavrik {
namespace {

// Zero-initialised for every thread; it owns no heap memory, so nothing runs at thread exit.
struct LastError {
    int64_t in_use;
    int32_t os_error; // errno behind the failure, or 0
    char text[256];
};

thread_local LastError t_last_error{};

constexpr size_t kMaxMessage = sizeof(LastError::text) - 1;

void write_unchecked(std::string_view a, std::string_view b) noexcept {
    char* out = t_last_error.text;
    const size_t na = a.size() < kMaxMessage ? a.size() : kMaxMessage;
    // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (na != 0) std::memcpy(out, a.data(), na);
    const size_t nb = b.size() < kMaxMessage - na ? b.size() : kMaxMessage - na;
    if (nb != 0) std::memcpy(out + na, b.data(), nb);
    out[na + nb] = '\0';
}

} // namespace

void set_error(const char* message, size_t length) {
    set_error_with_os(std::string_view(message, length), 0);
}

void set_error_with_os(std::string_view message, int os_error) {
    if (t_last_error.in_use != 0) fail_internal("error buffer in use");
    t_last_error.in_use = 1;
    write_unchecked(message, {});
    t_last_error.os_error = os_error;
    t_last_error.in_use = 0;
}

void clear_error() {
    if (t_last_error.in_use != 0) fail_internal("error buffer in use");
    t_last_error.text[0] = '\0';
    t_last_error.os_error = 0;
}

namespace detail {
void set_error_or_abort(std::string_view prefix, std::string_view name) noexcept {
    if (t_last_error.in_use != 0) std::abort();
    t_last_error.in_use = 1;
    write_unchecked(prefix, name);
    t_last_error.os_error = 0;
    t_last_error.in_use = 0;
}
} // namespace detail

} // namespace tavrik

extern "C" TAVRIK_API const char* tavrik_last_error(void) {
    using tavrik::t_last_error;
    if (t_last_error.in_use != 0) std::abort();
    return t_last_error.text[0] != '\0' ? t_last_error.text : nullptr;
}

extern "C" TAVRIK_API int32_t tavrik_last_os_error(void) {
    using tavrik::t_last_error;
    if (t_last_error.in_use != 0) std::abort();
    return t_last_error.text[0] != '\0' ? t_last_error.os_error : 0;
}
