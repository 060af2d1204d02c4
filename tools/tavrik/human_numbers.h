// Numbers written for people, in tables and progress lines.
#pragma once

#include <cstdint>
#include <string>

namespace tavrik::cli {

// 1234567 -> "1,234,567".
std::string group_thousands(uint64_t value);

// 1536 -> "1.5 KiB"; below 1 KiB the exact count with " B".
std::string human_size(uint64_t bytes);

} // namespace tavrik::cli
