// Parsing of the tool's size, count and delimiter arguments: text in, values out, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik::cli {

// A size as coreutils reads one: "4096"; "1b" is 512 bytes; "64K", "64KiB", "1M", "1MiB", ... up
// to E are powers of 1024, "64KB", "64kB", "1MB", ... powers of 1000 (k, m, g and t may also be
// lower case). "64kb" and "1Mb" are refused, as coreutils refuses them. Returns nullopt on
// anything else or on overflow.
std::optional<uint64_t> parse_size(std::string_view text);

// A plain decimal count such as a number of partitions or jobs. Returns nullopt on anything that
// is not all digits, or on overflow.
std::optional<uint64_t> parse_count(std::string_view text);

// Expands \n \r \t \0 \\ and \xHH. Returns nullopt on a malformed escape.
std::optional<std::string> unescape(std::string_view text);

// Decodes pairs of hex digits ("0d0a", "0D0A"); an optional "0x" prefix is accepted. Returns
// nullopt on an odd number of digits or a non-hex character.
std::optional<std::string> parse_hex(std::string_view text);

// The number of single-byte insertions, deletions, substitutions and swaps of neighbours that
// turn a into b; for suggesting the option or subcommand that a misspelt one was meant to be.
size_t edit_distance(std::string_view a, std::string_view b);

} // namespace tavrik::cli
