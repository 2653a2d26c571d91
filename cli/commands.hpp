// The verbs of the `orinth` command: each adds its subcommand to the application.
#pragma once

#include <CLI/CLI.hpp>

namespace orinth::cli {

// Exit statuses shared by the verbs that run or read programs.
inline constexpr int exit_success = 0;
inline constexpr int exit_partial_failure = 1;  // the program ran, some node failed
inline constexpr int exit_error = 2;            // nothing useful happened: bad input, level, run

// A verb's callback ends the program with a failure status by throwing CLI::RuntimeError(status).
void add_check_command(CLI::App& app);
void add_fmt_command(CLI::App& app);
void add_lsp_command(CLI::App& app);
void add_run_command(CLI::App& app);
void add_lens_command(CLI::App& app);
void add_audit_command(CLI::App& app);
void add_runs_command(CLI::App& app);
void add_worker_command(CLI::App& app);

}  // namespace orinth::cli
