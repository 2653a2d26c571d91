// The `orinth` command: registers the verbs and runs the one named on the command line.
#include <CLI/CLI.hpp>

#include "commands.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Orinth: check and run programs of agent work written in Orinth", "orinth"};
    app.set_version_flag("--version", "orinth " ORINTH_VERSION);
    app.require_subcommand(1);
    orinth::cli::add_check_command(app);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
