// Usage errors that name what was probably meant: a misspelt option or subcommand, an option
// of another tool, or a command that was not put after "--".
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tavrik::cli {

// "; did you mean X?" for the candidate closest to word, when it is a likely typo of one (one
// edit for short words, two for longer ones; none for single-letter options); else empty.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates);

// Reports the first word of a subcommand's arguments (argv[2] onwards) that looks like an
// option and is none of its options, before CLI11 parses them: CLI11 would first complain about
// a missing argument, hiding the misspelling that caused it. For exec without "--", words after
// the file are taken for a command that should have followed "--", and said so.
void check_options(const CLI::App* sub, int argc, char** argv, bool command_given);

} // namespace tavrik::cli
