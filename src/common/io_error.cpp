#include "common/io_error.h"

#include <cstring>

namespace tavrik {

std::string IoError::text() const {
    if (kind_ != Kind::Os) return message_;
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* description = strerror_r(errno_, buf, sizeof buf);
    return message_ + description + " (os error " + std::to_string(errno_) + ")";
}

} // namespace tavrik
