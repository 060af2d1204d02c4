// Parsing of the tool's size, count and delimiter arguments. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik::cli {

// "4096", "64K", "1M", "2G", "64KiB", "1MiB", "2GiB", "1T" (binary multiples; case-insensitive
// suffix, optional trailing "B"). Returns nullopt on anything else or on overflow.
std::optional<uint64_t> parse_size(std::string_view text);

// A plain decimal count such as a number of partitions or jobs. Returns nullopt on anything that
// is not all digits, or on overflow.
std::optional<uint64_t> parse_count(std::string_view text);

// Expands \n \r \t \0 \\ and \xHH. Returns nullopt on a malformed escape.
std::optional<std::string> unescape(std::string_view text);

// Decodes pairs of hex digits ("0d0a", "0D0A"); an optional "0x" prefix is accepted. Returns
// nullopt on an odd number of digits or a non-hex character.
std::optional<std::string> parse_hex(std::string_view text);

} // namespace tavrik::cli
