/*
 * Produces numbered names by counting on a row of decimal digit characters, carrying from the
 * right, so the number can have any length.
 */
#include "tavrik/piece_names.h"

#include "tavrik/errors.h"

namespace tavrik::cli {

size_t digit_count(uint64_t n) {
    return std::to_string(n).size();
}

PieceNames::PieceNames(std::string prefix, size_t digits, uint64_t first, bool widen,
                       std::string suffix)
    : prefix_(std::move(prefix)), suffix_(std::move(suffix)), widen_(widen) {
    const std::string number = std::to_string(first);
    // Pads on the left only: 7 with two digits starts as 07, while 100 with two digits keeps all
    // three.
    digits_.assign(digits > number.size() ? digits - number.size() : 0, '0');
    digits_.insert(digits_.end(), number.begin(), number.end());
}

std::string PieceNames::next() {
    // The first call returns the starting number unchanged.
    if (started_) {
        size_t i = digits_.size();
        for (;;) {
            if (i == 0) work_error("output file suffixes exhausted");
            --i;
            // The first digit never reaches 9 when widening: 9 moves into the prefix instead
            // and one more digit follows, all zeros.
            if (widen_ && i == 0 && digits_[0] == '8') {
                // From x89 the 9 has already become 0, so prefix x9 and digits 000 give x9000.
                prefix_ += '9';
                digits_.assign(digits_.size() + 1, '0');
                break;
            }
            if (digits_[i] != '9') {
                ++digits_[i];
                break;
            }
            digits_[i] = '0';
        }
    }
    started_ = true;
    return prefix_ + std::string(digits_.begin(), digits_.end()) + suffix_;
}

} // namespace tavrik::cli
