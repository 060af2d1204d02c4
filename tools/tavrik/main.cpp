// tavrik: plan and cut big files into record-aligned byte ranges from the shell, and run a
// command over each range in parallel.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "tavrik.h"
#include "tavrik/compressed_input.h"
#include "tavrik/errors.h"
#include "tavrik/process_setup.h"
#include "tavrik/progress.h"
#include "tavrik/subcommands.h"
#include "tavrik/suggest.h"

namespace {

using namespace tavrik::cli;

// Where a usage error sends the user: the help of the subcommand being parsed.
std::string help_command = "tavrik --help";

// The search and CSV kernels this CPU runs, for bug reports and benchmarks.
std::string kernels_text() {
    tavrik_build_info info{};
    info.struct_size = sizeof info;
    if (tavrik_get_build_info(&info) != 0 || info.kernels_in_use == nullptr) return "unknown";
    return info.kernels_in_use;
}

std::string version_text() {
    const uint32_t abi = tavrik_abi_version();
    return "tavrik " + std::to_string(TAVRIK_VERSION_MAJOR) + "." +
           std::to_string(TAVRIK_VERSION_MINOR) + "." + std::to_string(TAVRIK_VERSION_PATCH) +
           " (library ABI " + std::to_string(abi >> 16) + "." + std::to_string(abi & 0xffff) +
           ")\ncompressed formats: " + compressed_formats_text() + "\nkernels: " + kernels_text();
}

// Everything after "--" belongs to the command exec runs; CLI11 never sees it, so the command's
// own options cannot be mistaken for ours. Shortens argc to end before the "--".
void take_exec_command(int& argc, char** argv, Args& a) {
    if (argc < 2 || std::string(argv[1]) != "exec") return;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) != "--") continue;
        a.command.assign(argv + i + 1, argv + argc);
        a.command_given = true;
        argc = i;
        return;
    }
}

// The subcommand named by argv[1], checked before CLI11 parses: a misspelt name or option is
// named with what was probably meant.
void check_subcommand(const std::vector<Subcommand>& subcommands, int argc, char** argv,
                      const Args& a) {
    if (argc < 2 || argv[1][0] == '-') return;
    const auto match = std::find_if(subcommands.begin(), subcommands.end(),
                                    [&](const auto& s) { return s.app->get_name() == argv[1]; });
    if (match == subcommands.end()) {
        std::vector<std::string> names;
        std::string list;
        for (const auto& s : subcommands) {
            names.push_back(s.app->get_name());
            list += (list.empty() ? "" : ", ") + s.app->get_name();
        }
        const std::string hint = suggestion(argv[1], names);
        usage_error(std::string("unknown subcommand '") + argv[1] + "'" +
                    (hint.empty() ? " (use " + list + ")" : hint));
    }
    help_command = "tavrik " + match->app->get_name() + " --help";
    check_options(match->app, argc, argv, a.command_given);
}

int run(int argc, char** argv) {
    Args a;
    take_exec_command(argc, argv, a);

    CLI::App app{"Cut big files into byte ranges that end on record delimiters, and run a command "
                 "over every range (or every block of a stream) in parallel."};
    app.name("tavrik");
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", version_text(), "Print the version and exit");
    app.footer("Run 'tavrik SUBCOMMAND --help' for the options of each subcommand.");
    const std::vector<Subcommand> subcommands = define_subcommands(app, a);
    check_subcommand(subcommands, argc, argv, a);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        usage_error(e.what());
    }

    Progress progress(true);
    for (const auto& [sub, runner] : subcommands) {
        if (!sub->parsed()) continue;
        if (stdout_was_closed()) work_error("standard output is closed; nowhere to write");
        return runner(a, sub, progress);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    // A command that exits before reading all its input must not take the tool down with it;
    // failed writes show up as EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const CliError& e) {
        if (*e.what() != '\0') {
            if (e.status == exit_usage)
                std::fprintf(stderr, "tavrik: %s (see '%s')\n", e.what(), help_command.c_str());
            else
                std::fprintf(stderr, "tavrik: %s\n", e.what());
        }
        return e.status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tavrik: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavrik: %s\n", e.what());
    }
    return exit_failure;
}
