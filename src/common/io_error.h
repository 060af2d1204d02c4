// The error value of file access and planning: an OS error number, or a category with a text.
#pragma once

#include <string>

namespace tavrik {

class IoError {
public:
    enum class Kind { Os, InvalidInput, InvalidData, Other };

    static IoError os(int errno_value) { return IoError(Kind::Os, errno_value, {}); }
    static IoError invalid_input(std::string m) { return {Kind::InvalidInput, 0, std::move(m)}; }
    static IoError invalid_data(std::string m) { return {Kind::InvalidData, 0, std::move(m)}; }
    static IoError other(std::string m) { return {Kind::Other, 0, std::move(m)}; }

    Kind kind() const noexcept { return kind_; }
    int os_error() const noexcept { return errno_; }

    // The message alone for a category error; for an OS error the C library's description of
    // the number followed by " (os error N)".
    std::string text() const;

private:
    IoError(Kind k, int e, std::string m) : kind_(k), errno_(e), message_(std::move(m)) {}

    Kind kind_;
    int errno_;
    std::string message_;
};

} // namespace tavrik
