// A broken precondition inside the library (an empty pattern, an overflowing size). It is not
// an IoError: the call guard at the C boundary turns it into the function's failure value.
#pragma once

#include <stdexcept>

namespace tavrik {

class InternalFailure : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void fail_internal(const char* message) {
    throw InternalFailure(message);
}

} // namespace tavrik
