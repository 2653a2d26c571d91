// The execution driver: runs a whole program on the async runtime and gives its execution log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <functional>

#include "kernel/ast/program.hpp"
#include "kernel/executor/cancellation.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

struct ExecutionConfig {
    // Declared so that the type is no aggregate: g++ 12 destroys a brace-initialised aggregate
    // temporary passed to a coroutine twice, and `execute_with_config(p, ExecutionConfig{})` must
    // be safe. Set members on a named value instead of designated initialisers.
    ExecutionConfig() = default;

    bool registry_check = true;
    SafetyLevel auto_approve = SafetyLevel::L2StateMod;
    // Where the "  [EXEC] " progress lines go: each program chooses (stdout for the HTTP server,
    // stderr for the MCP server, whose stdout carries protocol lines only); null: nowhere.
    std::FILE* progress_stream = stderr;
    // Called once per finished node (skipped and blocked ones too) with its trace entry, the count
    // of nodes finished so far and the count of action nodes in the program; may be empty. Nodes
    // of a concurrent level report from their own tasks, so calls may come from several threads
    // at once. An exception thrown inside a concurrent task ends the execution with
    // "Task join error: "; one thrown for a node run in place leaves the awaited call.
    std::function<void(const NodeTrace& trace, std::size_t finished, std::size_t total)> on_node_done;
    // Cancels the execution from any thread: every running guest tree is killed at once, and each
    // node that does not finish gets a trace entry "ERROR" with the reason "Cancelled"; the driver
    // still gives the log. May be empty.
    std::shared_ptr<Cancellation> cancellation;
};

// Must be awaited on the runtime's executor; concurrent levels run as tasks on that executor.
// Hand the program over as a named value (std::move) or a function's result, never as a braced
// temporary (`OrinthProgram{...}`): see the g++ 12 note above.
boost::asio::awaitable<Result<ExecutionLog>> execute_with_config(OrinthProgram program,
                                                                  ExecutionConfig config);

}  // namespace orinth
