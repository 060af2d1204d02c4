// Parsing of the tool's size and delimiter arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik::cli {

// "4096", "64K", "1M", "2G", "64KiB", "1MiB", "2GiB", "1T" (binary multiples; case-insensitive
// suffix, optional trailing "B"). Returns nullopt on anything else or on overflow.
std::optional<uint64_t> parse_size(std::string_view text);

// Expands \n \r \t \0 \\ and \xHH. Returns nullopt on a malformed escape.
std::optional<std::string> unescape(std::string_view text);

} // namespace tavrik::cli
