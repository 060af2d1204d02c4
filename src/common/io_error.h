// The error value of file access and planning: an OS error number, or a category with a text.
#pragma once

#include <string>

namespace tavrik {

class IoError {
  public:
    enum class Kind { Os, InvalidInput, InvalidData, Other };

    // context, when given, goes before the description ("read failed at offset 7: ").
    static IoError os(int errno_value, std::string context = {}) {
        return IoError(Kind::Os, errno_value, std::move(context));
    }
    static IoError invalid_input(std::string m, int errno_value = 0) {
        return {Kind::InvalidInput, errno_value, std::move(m)};
    }
    static IoError invalid_data(std::string m) { return {Kind::InvalidData, 0, std::move(m)}; }
    static IoError other(std::string m) { return {Kind::Other, 0, std::move(m)}; }

    Kind kind() const noexcept { return kind_; }
    // The OS error number behind the error, or 0. A category error may carry one too (a
    // directory refused as input carries EISDIR), so callers can still tell the reason.
    int os_error() const noexcept { return errno_; }

    // The message alone for a category error; for an OS error its context, the C library's
    // description of the number and " (os error N)".
    std::string text() const;

  private:
    IoError(Kind k, int e, std::string m) : kind_(k), errno_(e), message_(std::move(m)) {}

    Kind kind_;
    int errno_;
    std::string message_;
};

} // namespace tavrik
