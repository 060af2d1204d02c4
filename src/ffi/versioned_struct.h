// Reading a caller's struct that is versioned by its leading size field (zstd-style): a caller
// built against an older header passes a shorter struct, one built against a newer header a
// longer one. This library knows the layout of its own header.
#pragma once

#include <cstddef>
#include <cstring>

namespace tavrik {

// Copies *in into *out when its struct_size is one this library can read, and returns null;
// otherwise returns too_small or too_new. Bytes past the layout this library
// knows must be zero: a newer caller that sets a field this library does not know is refused
// rather than silently served without it.
template <class T>
const char* read_versioned(const T* in, T* out, const char* too_small,
                           const char* too_new) noexcept {
    const size_t size = in->struct_size;
    if (size < sizeof(T)) return too_small;
    if (size > sizeof(T)) {
        const auto* extra = reinterpret_cast<const unsigned char*>(in) + sizeof(T);
        for (size_t i = 0; i < size - sizeof(T); ++i)
            if (extra[i] != 0) return too_new;
    }
    std::memcpy(out, in, sizeof(T));
    return nullptr;
}

// Writes value into the caller's *out, whose struct_size says how long it is: a caller built
// against an older header gets the fields it knows, one built against a newer header zeros in
// the fields this library does not know. struct_size keeps the caller's value. The caller has
// checked that struct_size covers the struct's first version.
template <class T> void write_versioned(const T& value, T* out) noexcept {
    const size_t size = out->struct_size;
    T copy = value;
    copy.struct_size = size;
    std::memcpy(out, &copy, size < sizeof(T) ? size : sizeof(T));
    if (size > sizeof(T))
        std::memset(reinterpret_cast<unsigned char*>(out) + sizeof(T), 0, size - sizeof(T));
}

} // namespace tavrik
