// `orinth lsp`: the language server on standard input and output, for editors to start.
#include <unistd.h>

#include <memory>

#include "commands.hpp"
#include "kernel/lsp/language_server.hpp"

namespace orinth::cli {

void add_lsp_command(CLI::App& app) {
    CLI::App* lsp = app.add_subcommand("lsp", "Serve the Language Server Protocol on standard input and output "
        "(diagnostics, hover, definition, references, symbols, completion, formatting, quick fixes); editors "
        "start it");
    auto stdio = std::make_shared<bool>(false);
    lsp->add_flag("--stdio", *stdio, "Talk over standard input and output (the only way; accepted as editors pass it)");
    lsp->callback([stdio] {
        int status = run_language_server(STDIN_FILENO, STDOUT_FILENO, ORINTH_VERSION);
        if (status != 0) throw CLI::RuntimeError(status);
    });
}

}  // namespace orinth::cli
