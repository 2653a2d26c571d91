// The read–dispatch–write loop over standard input and output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "kernel/service/service.hpp"

namespace orinth::mcp {

// Reads requests line by line from standard input. Quick requests are answered in turn;
// executions and audits run beside the reading and answer when they finish. Notifications get no
// answer; lines that cannot be read (not UTF-8, not a request, longer than `max_line_bytes`) get
// an error with a null id. Returns at the end of input or on a read error, once the calls still
// running were cancelled and have ended.
// Execution logs longer than `result_bytes` go out to stateless-era requests as a summary.
boost::asio::awaitable<void> run_stdio_loop(std::shared_ptr<Service> service, std::size_t max_line_bytes,
                                            std::size_t result_bytes);

}  // namespace orinth::mcp
