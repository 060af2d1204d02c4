// The per-thread error channel: a 256-byte buffer per thread, messages cut at 255 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/io_error.h"

namespace tavrik {

// Stores the first min(length, 255) bytes of message and a NUL after them. Throws
// InternalFailure if the thread's buffer is in use (re-entry, which never happens in operation).
void set_error(const char* message, size_t length);
inline void set_error(std::string_view message) {
    set_error(message.data(), message.size());
}

// The same, with the failure's kind, the OS error number behind it (read by
// tavrik_last_os_error), the data offset it is about (tavrik_last_error_offset) and the part of
// a rule or input it refuses (tavrik_last_error_field).
void set_error(std::string_view message, ErrorKind kind, int os_error = 0,
               uint64_t offset = kNoOffset, ErrorField field = ErrorField::None);

// An Argument error about one part of a rule or input.
inline void set_error(std::string_view message, ErrorField field) {
    set_error(message, ErrorKind::Argument, 0, kNoOffset, field);
}

// An IoError's text after prefix, with its kind, OS error number, offset and field.
void set_error(std::string_view prefix, const IoError& error);

// Empties the calling thread's message (writes only its first byte), its kind, OS error number
// and offset.
void clear_error();

namespace detail {
// Writes prefix + name as the message, of the given kind, without allocating; aborts the process
// if the buffer is in use, because no guard remains above the caller.
void set_error_or_abort(std::string_view prefix, std::string_view name, ErrorKind kind) noexcept;
} // namespace detail

} // namespace tavrik
