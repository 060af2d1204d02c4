// The error value of file access and planning: an OS error number, or a category with a text,
// plus what the caller is told about it (its kind and, where one applies, a data offset).
#pragma once

#include <cstdint>
#include <string>

namespace tavrik {

// What happened, as the C interface reports it (tavrik_last_error_kind); the values are the
// TAVRIK_ERROR_* numbers of the public header.
enum class ErrorKind : int32_t {
    None = 0,
    Argument = 1,
    NotRegularFile = 2,
    Os = 3,
    Read = 4,
    FileChanged = 5,
    UnterminatedQuote = 6,
    OutOfMemory = 7,
    Internal = 8,
    CorruptData = 9,        // compressed data that does not decode
    TruncatedData = 10,     // compressed data that ends early
    UnsupportedFormat = 11, // a compression format this build cannot read
    StaleIndex = 12,        // an index made from other data, or not an index
    Stopped = 13,           // the caller's callback asked to stop
};

// Which part of a rule or an input a failure is about (tavrik_last_error_field); the values are
// the TAVRIK_FIELD_* numbers of the public header.
enum class ErrorField : int32_t {
    None = 0,
    Rule = 1,
    Delimiter = 2,
    DelimiterLen = 3,
    Quote = 4,
    Separator = 5,
    Escape = 6,
    Input = 7,
    Path = 8,
    Fd = 9,
    Read = 10,
    SourceMode = 11,
    WindowBytes = 12,
    RequestedPartitions = 13,
};

inline constexpr uint64_t kNoOffset = UINT64_MAX;

class IoError {
  public:
    enum class Kind { Os, InvalidInput, InvalidData, Other };

    // context, when given, goes before the description ("read failed at offset 7: ").
    static IoError os(int errno_value, std::string context = {}) {
        return IoError(Kind::Os, errno_value, std::move(context), ErrorKind::Os);
    }
    static IoError invalid_input(std::string m, int errno_value = 0) {
        return {Kind::InvalidInput, errno_value, std::move(m), ErrorKind::Argument};
    }
    static IoError not_regular_file(std::string m, int errno_value) {
        return {Kind::InvalidInput, errno_value, std::move(m), ErrorKind::NotRegularFile};
    }
    static IoError file_changed() {
        return {Kind::InvalidData, 0, "file changed during planning", ErrorKind::FileChanged};
    }
    static IoError unterminated_quote(uint64_t quote_offset) {
        IoError e(Kind::InvalidData, 0,
                  "unterminated quoted field: the quote at offset " + std::to_string(quote_offset) +
                      " never closes",
                  ErrorKind::UnterminatedQuote);
        e.offset_ = quote_offset;
        return e;
    }
    static IoError invalid_data(std::string m, ErrorKind k = ErrorKind::Os) {
        return {Kind::InvalidData, 0, std::move(m), k};
    }
    static IoError other(std::string m, int errno_value = 0, ErrorKind k = ErrorKind::Os) {
        return {Kind::Other, errno_value, std::move(m), k};
    }

    Kind kind() const noexcept { return kind_; }
    // The OS error number behind the error, or 0. A category error may carry one too (a
    // directory refused as input carries EISDIR), so callers can still tell the reason.
    int os_error() const noexcept { return errno_; }
    ErrorKind error_kind() const noexcept { return error_kind_; }
    // The data offset the error is about (a failed read, an unterminated field), or kNoOffset.
    uint64_t offset() const noexcept { return offset_; }
    // The part of the rule or the input it is about, or ErrorField::None.
    ErrorField field() const noexcept { return field_; }

    // Marks the error as being about `field` (a window size, the file a path names).
    IoError&& about(ErrorField field) && noexcept {
        field_ = field;
        return std::move(*this);
    }

    // Marks the error as the failure of the read at `offset` (any read error becomes a Read).
    IoError&& at_read(uint64_t offset) && noexcept {
        error_kind_ = ErrorKind::Read;
        offset_ = offset;
        return std::move(*this);
    }

    // Ties the error to a data offset without changing its kind (compressed data's failures).
    IoError&& at_offset(uint64_t offset) && noexcept {
        offset_ = offset;
        return std::move(*this);
    }

    // Shows the error as `message` while keeping what happened as its reason(): a fixed message
    // that callers match ("failed to open or map file") over the cause it stands for.
    IoError&& shown_as(std::string message) && {
        reason_ = text();
        kind_ = Kind::Other;
        message_ = std::move(message);
        return std::move(*this);
    }

    // The message alone for a category error; for an OS error its context, the C library's
    // description of the number and " (os error N)".
    std::string text() const;

    // What happened, in words: text(), or for an error shown_as() a fixed message, the text it
    // had before.
    std::string reason() const { return reason_.empty() ? text() : reason_; }

  private:
    IoError(Kind k, int e, std::string m, ErrorKind ek)
        : kind_(k), errno_(e), message_(std::move(m)), error_kind_(ek) {}

    Kind kind_;
    int errno_;
    std::string message_;
    std::string reason_; // set by shown_as()
    ErrorKind error_kind_;
    uint64_t offset_ = kNoOffset;
    ErrorField field_ = ErrorField::None;
};

} // namespace tavrik
