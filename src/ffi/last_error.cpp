/*
 * Keeps one failure record per thread and lets C callers read it back piece by piece. The setters
 * fill the record with a message and its details, clear_error empties it at the start of a guarded
 * call, and the exported getters read it without changing it. An empty text means no error,
 * whatever the other fields hold. The in_use flag marks a write in progress: on finding it set,
 * the ordinary setters and clear_error fail through fail_internal, while the guard's setter and
 * the getters abort.
 */
#include "ffi/last_error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/internal_failure.h"
#include "tavrik.h"

namespace tavrik {
namespace {

// Zero-initialised for every thread; it owns no heap memory, so nothing runs at thread exit.
struct LastError {
    int64_t in_use;
    int32_t os_error; // errno behind the failure, or 0
    int32_t kind;     // an ErrorKind
    int32_t field;    // an ErrorField
    uint64_t offset;  // the data offset of the failure plus one, or 0 for none (zero-initialised)
    char text[256];
    char reason[256]; // what happened, without the message's prefix; empty when it is the text
};

thread_local LastError t_last_error{};

// Also bounds writes to reason, so text and reason must stay the same size.
constexpr size_t kMaxMessage = sizeof(LastError::text) - 1;

// Joins a and b, cutting the result at 255 bytes: with 250 bytes in a and 20 in b, 5 bytes of b
// are kept and the NUL lands at index 255. It doesn't look at in_use; that is left to the callers.
void write_unchecked(char* out, std::string_view a, std::string_view b) noexcept {
    const size_t na = a.size() < kMaxMessage ? a.size() : kMaxMessage;
    // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (na != 0) std::memcpy(out, a.data(), na);
    const size_t nb = b.size() < kMaxMessage - na ? b.size() : kMaxMessage - na;
    if (nb != 0) std::memcpy(out + na, b.data(), nb);
    out[na + nb] = '\0';
}

} // namespace

void set_error(const char* message, size_t length) {
    set_error(std::string_view(message, length), ErrorKind::Argument);
}

void set_error(std::string_view message, ErrorKind kind, int os_error, uint64_t offset,
               ErrorField field) {
    if (t_last_error.in_use != 0) fail_internal("error buffer in use");
    t_last_error.in_use = 1;
    write_unchecked(t_last_error.text, message, {});
    // Drops the reason of an earlier failure, so that tavrik_last_error_reason falls back to the
    // new text.
    t_last_error.reason[0] = '\0';
    t_last_error.os_error = os_error;
    t_last_error.kind = static_cast<int32_t>(kind);
    t_last_error.field = static_cast<int32_t>(field);
    t_last_error.offset = offset + 1; // kNoOffset wraps to 0
    t_last_error.in_use = 0;
}

void set_error(std::string_view prefix, const IoError& error) {
    // Both strings are built before the record is touched: an allocation that throws here leaves
    // in_use at 0, and the guard can still record the failure.
    const std::string message = std::string(prefix) + error.text();
    const std::string reason = error.reason();
    set_error(message, error.error_kind(), error.os_error(), error.offset(), error.field());
    // Must follow set_error, which empties reason.
    write_unchecked(t_last_error.reason, reason, {});
}

void clear_error() {
    if (t_last_error.in_use != 0) fail_internal("error buffer in use");
    // An empty text hides the rest from the getters, so a leftover reason is never returned and
    // needs no clearing.
    t_last_error.text[0] = '\0';
    t_last_error.os_error = 0;
    t_last_error.kind = 0;
    t_last_error.field = 0;
    t_last_error.offset = 0;
}

namespace detail {
void set_error_or_abort(std::string_view prefix, std::string_view name, ErrorKind kind) noexcept {
    // The guard calls this from its catch handlers, so a throw from here would have nowhere to go.
    if (t_last_error.in_use != 0) std::abort();
    t_last_error.in_use = 1;
    write_unchecked(t_last_error.text, prefix, name);
    t_last_error.reason[0] = '\0';
    t_last_error.os_error = 0;
    t_last_error.kind = static_cast<int32_t>(kind);
    t_last_error.field = 0;
    t_last_error.offset = 0;
    t_last_error.in_use = 0;
}
} // namespace detail

} // namespace tavrik

extern "C" TAVRIK_API const char* tavrik_last_error(void) {
    using tavrik::t_last_error;
    if (t_last_error.in_use != 0) std::abort();
    // Points into the thread's own record, so the next call on this thread that clears or sets the
    // error changes the text under the caller.
    return t_last_error.text[0] != '\0' ? t_last_error.text : nullptr;
}

extern "C" TAVRIK_API int32_t tavrik_last_os_error(void) {
    using tavrik::t_last_error;
    if (t_last_error.in_use != 0) std::abort();
    return t_last_error.text[0] != '\0' ? t_last_error.os_error : 0;
}

extern "C" TAVRIK_API int32_t tavrik_last_error_kind(void) {
    using tavrik::t_last_error;
    if (t_last_error.in_use != 0) std::abort();
    return t_last_error.text[0] != '\0' ? t_last_error.kind : 0;
}

extern "C" TAVRIK_API int32_t tavrik_last_error_field(void) {
    using tavrik::t_last_error;
    if (t_last_error.in_use != 0) std::abort();
    return t_last_error.text[0] != '\0' ? t_last_error.field : 0;
}

extern "C" TAVRIK_API uint64_t tavrik_last_error_offset(void) {
    using tavrik::t_last_error;
    if (t_last_error.in_use != 0) std::abort();
    // Undoes the stored plus one: 42 gives offset 41, and 0 wraps round to UINT64_MAX, the same
    // answer as when there is no error.
    return t_last_error.text[0] != '\0' ? t_last_error.offset - 1 : UINT64_MAX;
}

extern "C" TAVRIK_API const char* tavrik_last_error_reason(void) {
    using tavrik::t_last_error;
    if (t_last_error.in_use != 0) std::abort();
    // Tested first because clear_error leaves reason as it was.
    if (t_last_error.text[0] == '\0') return nullptr;
    return t_last_error.reason[0] != '\0' ? t_last_error.reason : t_last_error.text;
}
