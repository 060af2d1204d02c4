/*
 * Formats byte and item counts as text for people, with no locale involved in the grouping.
 */
#include "tavrik/human_numbers.h"

#include <cstdio>

namespace tavrik::cli {

std::string group_thousands(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    const size_t lead = digits.size() % 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        // For 1234567 lead is 1, so commas go before digits 1 and 4; for 123456 it is 0, and i !=
        // 0 prevents a leading comma.
        if (i != 0 && i % 3 == lead) out += ',';
        out += digits[i];
    }
    return out;
}

std::string human_size(uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

} // namespace tavrik::cli
