/*
 * Checks a subcommand's raw arguments against the options CLI11 has registered for it, and builds
 * the hint added to an error. The check walks the words in order, counting positionals and
 * stepping over option values, and stops at "--". An unknown name goes to the suggestion code,
 * which tries a fixed table of foreign options first and then the nearest candidate by edit
 * distance.
 */
#include "tavrik/suggest.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>

#include "tavrik/cli_parse.h"
#include "tavrik/errors.h"

namespace tavrik::cli {

namespace {

std::string without_dashes(const std::string& word) {
    // A word of dashes only, or an empty one, gives an empty string: substr accepts a start equal
    // to the size.
    return word.substr(word.find_first_not_of('-') == std::string::npos
                           ? word.size()
                           : word.find_first_not_of('-'));
}

// Options of GNU parallel, xargs and the like that mean one of ours.
const std::map<std::string, std::string>& known_elsewhere() {
    static const std::map<std::string, std::string> hints{
        {"--json", "--format json"},   {"--tsv", "--format tsv"},
        {"--table", "--format table"}, {"-P", "-j"},
        {"--max-procs", "--jobs"},     {"--pipe", "exec -"},
        {"--pipepart", "exec FILE"},
    };
    return hints;
}

} // namespace

std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    // Looked up before short options are turned away, so that -P still gets its hint.
    if (const auto it = known_elsewhere().find(word); it != known_elsewhere().end())
        return "; did you mean " + it->second + "?";
    const bool short_option = word.size() == 2 && word[0] == '-';
    if (short_option) return {};
    const std::string bare = without_dashes(word);
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (const std::string& c : candidates) {
        if (c.size() == 2 && c[0] == '-') continue; // -x: too short to be sure of
        const size_t d = edit_distance(bare, without_dashes(c));
        // Strictly less, so the earliest candidate wins a tie.
        if (d < best_distance) best = c, best_distance = d;
    }
    // "--job" leaves 3 letters and allows one edit, enough to reach "jobs"; "--formt" leaves 5 and
    // allows two. Without candidates the distance stays SIZE_MAX and the result is empty.
    const size_t allowed = bare.size() >= 5 ? 2 : 1;
    return best_distance <= allowed ? "; did you mean " + best + "?" : std::string();
}

void check_options(const CLI::App* sub, int argc, char** argv, bool command_given) {
    std::vector<std::string> names;
    for (const CLI::Option* opt : sub->get_options()) {
        for (const std::string& l : opt->get_lnames())
            names.push_back("--" + l);
        for (const std::string& s : opt->get_snames())
            names.push_back("-" + s);
    }
    const bool exec = sub->get_name() == "exec";
    int positionals = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        // A lone "-" counts as a positional.
        const bool option_like = word.size() >= 2 && word[0] == '-';
        if (exec && !command_given && positionals == 1 && !option_like) {
            // `tavrik exec FILE -n 4 wc -l`: the command belongs after "--".
            std::string ours = "tavrik exec", theirs;
            for (int k = 2; k < i; ++k)
                ours += std::string(" ") + argv[k];
            for (int k = i; k < argc; ++k)
                theirs += std::string(" ") + argv[k];
            usage_error("put the command after --, as in: " + ours + " --" + theirs);
        }
        if (!option_like) {
            ++positionals;
            continue;
        }
        const bool is_long = word.starts_with("--");
        // "--jobs=4" is looked up as "--jobs", "-n4" as "-n".
        const std::string name = is_long ? word.substr(0, word.find('=')) : word.substr(0, 2);
        const CLI::Option* opt = sub->get_option_no_throw(name);
        // The use of opt below relies on usage_error not returning.
        if (opt == nullptr) usage_error("unknown option " + name + suggestion(name, names));
        // Its value is the next word unless attached (--name=value, -n4).
        const bool attached = is_long ? word.find('=') != std::string::npos : word.size() > 2;
        // Otherwise the 4 of "-n 4" would count as a positional.
        if (opt->get_type_size() != 0 && !attached) ++i;
    }
}

} // namespace tavrik::cli
