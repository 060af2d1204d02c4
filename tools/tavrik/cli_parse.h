// Parsing of the tool's size, count and delimiter arguments. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik::cli {

// "4096", "64K", "1M", "2G", "1T" and "64KiB", "1MiB", ... are multiples of 1024; "64KB", "1MB",
// "2GB", "1TB" of 1000, as in coreutils. Suffixes are case-insensitive; "100B" is 100 bytes.
// Returns nullopt on anything else or on overflow.
std::optional<uint64_t> parse_size(std::string_view text);

// A plain decimal count such as a number of partitions or jobs. Returns nullopt on anything that
// is not all digits, or on overflow.
std::optional<uint64_t> parse_count(std::string_view text);

// Expands \n \r \t \0 \\ and \xHH. Returns nullopt on a malformed escape.
std::optional<std::string> unescape(std::string_view text);

// Decodes pairs of hex digits ("0d0a", "0D0A"); an optional "0x" prefix is accepted. Returns
// nullopt on an odd number of digits or a non-hex character.
std::optional<std::string> parse_hex(std::string_view text);

// The number of single-byte insertions, deletions and substitutions that turn a into b; for
// suggesting the option or subcommand that a misspelt one was meant to be.
size_t edit_distance(std::string_view a, std::string_view b);

} // namespace tavrik::cli
