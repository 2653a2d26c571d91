// The read–dispatch–write loop over standard input and output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "mcp_server/mcp_state.hpp"

namespace orinth::mcp {

// Reads requests line by line from standard input, handles each one completely and writes its
// answer before reading the next; returns at the end of input, on a read error or on a line that
// is not UTF-8.
boost::asio::awaitable<void> run_stdio_loop(std::shared_ptr<McpState> state);

}  // namespace orinth::mcp
