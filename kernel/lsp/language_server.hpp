// `orinth lsp`: a language server for Orinth programs over standard input and output.
#pragma once

#include <string_view>

namespace orinth {

// Serves the Language Server Protocol (3.17, Content-Length framing) on the two descriptors until
// the client sends exit or closes its end; `version` is the one the server reports. Gives the
// process's exit status: 0 after a shutdown request, 1 otherwise, as the protocol asks.
int run_language_server(int input, int output, std::string_view version);

}  // namespace orinth
