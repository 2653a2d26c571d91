// The execution driver: runs a whole program on the async runtime and gives its execution log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <functional>

#include "kernel/ast/program.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

struct ExecutionConfig {
    bool registry_check = true;
    SafetyLevel auto_approve = SafetyLevel::L2StateMod;
    // Where the "  [EXEC] " progress lines go: each program chooses (stdout for the HTTP server,
    // stderr for the MCP server, whose stdout carries protocol lines only).
    std::FILE* progress_stream = stderr;
    // Called once per finished node with its trace entry, the count of nodes finished so far and
    // the count of nodes in the program (for progress reports); may be empty.
    std::function<void(const NodeTrace& trace, std::size_t finished, std::size_t total)> on_node_done;
};

// Must be awaited on the runtime's executor; concurrent levels run as tasks on that executor.
boost::asio::awaitable<Result<ExecutionLog>> execute_with_config(OrinthProgram program,
                                                                  ExecutionConfig config);

}  // namespace orinth
