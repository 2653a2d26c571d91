// The `orinth` command: registers the verbs and runs the one named on the command line.
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/settings/secret_environment.hpp"

// The allocator's settings, read by jemalloc when it starts (ignored by any other allocator): all
// of the command's memory goes on huge pages, large blocks (the source text) too, where jemalloc
// would keep them apart on small pages. A large program's tree then costs the kernel a few hundred
// page faults rather than 15,000 (a 10 MB check: 0.21 s -> 0.15 s). A command lives for one
// program, so the memory huge pages hold beyond what it uses does not matter here; the servers,
// with many threads that would each hold huge pages of their own, hand memory back instead
// (kernel/util/server_allocator.hpp).
extern "C" const char* const malloc_conf = "thp:always,oversize_threshold:0";

namespace {

// `orinth FILE …` is short for `orinth run FILE …` (the form the Lens page suggests): when the
// first argument is neither an option nor a verb, "run" is put in front of it.
std::vector<std::string> with_implied_run(const CLI::App& app, int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args.front().starts_with("-")) return args;
    for (const CLI::App* verb : app.get_subcommands({}))
        if (verb->check_name(args.front())) return args;
    args.insert(args.begin(), "run");
    return args;
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
    namespace cli = orinth::cli;
    // A guest that exits before reading its whole script, or a reader of our output that goes
    // away, must give EPIPE on write rather than end the command (guests get the default back).
    std::signal(SIGPIPE, SIG_IGN);
    // The environment is read here, once: the verbs and the engine take their settings from the
    // configuration (a flag such as `orinth run --sandbox` changes a copy of it).
    orinth::put_config_in_force(
        orinth::load_engine_config_or_exit("orinth", orinth::Program::cli, orinth::environment_of(environ)));
    orinth::keep_secrets_out_of_environment(orinth::config_in_force());
    CLI::App app{"Orinth: check, run and view programs of agent work written in Orinth.\n"
                 "`orinth FILE` is short for `orinth run FILE`.",
                 "orinth"};
    const std::string version = "orinth " ORINTH_VERSION;
    app.set_version_flag("--version", version);
    // At most one verb; none at all is answered below, after unknown options have been reported.
    app.require_subcommand(0, 1);
    cli::add_check_command(app);
    cli::add_fmt_command(app);
    cli::add_lsp_command(app);
    cli::add_run_command(app);
    cli::add_lens_command(app);
    cli::add_audit_command(app);
    cli::add_runs_command(app);
    cli::add_worker_command(app);
    for (CLI::App* verb : app.get_subcommands({})) verb->set_version_flag("--version", version);

    // CLI11 wants the arguments last-first when given as a vector.
    std::vector<std::string> args = with_implied_run(app, argc, argv);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::RuntimeError& failure) {
        // A verb's own failure: it has already said what went wrong.
        return failure.get_exit_code();
    } catch (const CLI::ParseError& failure) {
        // --help and --version end here with status 0; a usage error (unknown flag, missing
        // argument) is printed with a hint and ends with the status of every other bad input.
        int status = app.exit(failure);
        return status == 0 ? 0 : cli::exit_error;
    }
    if (app.get_subcommands().empty()) {
        std::cerr << "orinth: name a verb or a program: orinth run FILE, orinth check FILE, orinth lens, "
                     "orinth audit LOG, orinth runs --store URL\nRun with --help for more information.\n";
        return cli::exit_error;
    }
    return 0;
}
