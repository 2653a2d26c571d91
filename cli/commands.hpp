// The verbs of the `orinth` command: each adds its subcommand to the application.
#pragma once

#include <CLI/CLI.hpp>

namespace orinth::cli {

// A verb's callback ends the program with a failure status by throwing CLI::RuntimeError(status).
void add_check_command(CLI::App& app);

}  // namespace orinth::cli
