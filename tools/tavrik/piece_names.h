// The names of split's pieces: PREFIX, a number of at least `digits` digits, SUFFIX, as
// split -d names them (x00, x01, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrik::cli {

class PieceNames {
  public:
    // Counts from `first`. With `widen` (no suffix length given, pieces counted as they come),
    // the names grow as split's do rather than run out: x00 ... x89, x9000 ... x9899,
    // x990000 ..., so that they still sort in order.
    PieceNames(std::string prefix, size_t digits, uint64_t first, bool widen, std::string suffix);

    // The next name; ends the tool when `digits` digits are used up and widening is off.
    std::string next();

  private:
    std::string prefix_, suffix_;
    std::vector<char> digits_; // '0' to '9', most significant first
    bool widen_;
    bool started_ = false;
};

// The digits of n.
size_t digit_count(uint64_t n);

} // namespace tavrik::cli
