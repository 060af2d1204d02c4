// The per-thread error channel: a 256-byte buffer per thread, messages cut at 255 bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrik {

// Stores the first min(length, 255) bytes of message and a NUL after them. Throws
// InternalFailure if the thread's buffer is in use (re-entry, which never happens in operation).
void set_error(const char* message, size_t length);
inline void set_error(std::string_view message) {
    set_error(message.data(), message.size());
}

// The same, with the OS error number behind the failure (read by tavrik_last_os_error).
void set_error_with_os(std::string_view message, int os_error);

// Empties the calling thread's message (writes only its first byte) and its OS error number.
void clear_error();

namespace detail {
// Writes prefix + name as the message without allocating; aborts the process if the buffer is
// in use, because no guard remains above the caller.
void set_error_or_abort(std::string_view prefix, std::string_view name) noexcept;
} // namespace detail

} // namespace tavrik
