// The execution driver: runs a whole program on the async runtime and gives its execution log.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/executor/engine.hpp"
#include "kernel/guest/output_budget.hpp"
#include "kernel/ast/program.hpp"
#include "kernel/executor/approval.hpp"
#include "kernel/guest/cancellation.hpp"
#include "kernel/executor/journal.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/executor/node_cache.hpp"
#include "kernel/executor/observer.hpp"
#include "kernel/executor/trace_context.hpp"
#include "kernel/executor/healer.hpp"
#include "kernel/executor/rerun.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

struct ExecutionConfig {
    // Declared so that the type is no aggregate: g++ 12 destroys a brace-initialised aggregate
    // temporary passed to a coroutine twice, and `execute_with_config(p, ExecutionConfig{})` must
    // be safe. Set members on a named value instead of designated initialisers.
    ExecutionConfig() = default;

    // The engine the execution runs on: its configuration and the state its executions share.
    // Required: the driver refuses an execution without one.
    std::shared_ptr<Engine> engine;
    bool registry_check = true;
    // The highest level a node may declare and still run: one above it is BLOCKED (or asks
    // `approvals`).
    SafetyLevel safety_ceiling = SafetyLevel::L2StateMod;
    // Where the "  [EXEC] " progress lines go: each program chooses (stdout for the HTTP server,
    // stderr for the MCP server, whose stdout carries protocol lines only); null: nowhere.
    std::FILE* progress_stream = stderr;
    // Told when each node starts and finishes; may be null.
    std::shared_ptr<ExecutionObserver> observer;
    // The id the log will carry; empty: a new one is made. A caller that must name the execution
    // before it ends (to let others follow or cancel it) makes the id itself with new_execution_id().
    std::string execution_id;
    // Cancels the execution from any thread: every running guest tree is killed at once, and each
    // node that does not finish gets a trace entry "ERROR" with the reason "Cancelled"; the driver
    // still gives the log. May be empty.
    std::shared_ptr<Cancellation> cancellation;
    // When set, a node above `safety_ceiling` waits for this gate's decision instead of ending
    // BLOCKED at once; an allowed node runs as if the ceiling were its own level.
    std::shared_ptr<ApprovalGate> approvals;
    // The caller's trace (a `traceparent` it sent), which the execution's span continues.
    std::optional<TraceParent> trace_parent;
    // The execution's place in a trace when it is traced: each node's guest gets its node span as
    // TRACEPARENT. Set by the service.
    std::shared_ptr<const ExecutionTrace> trace;
    // The output all guests of the execution may write together; empty: the driver makes one of
    // ORINTH_EXECUTION_OUTPUT_BYTES.
    std::shared_ptr<OutputBudget> output_budget;
    // Where each finished node is kept before it counts as done, and which nodes an earlier attempt
    // of this run finished (those are not run again: their entries and writes are taken as kept).
    // May be empty.
    std::shared_ptr<NodeJournal> journal;
    // Values by address ("$price" -> 20) written into the ledger once the first root's ::CTX is,
    // so they replace its entries of the same address; empty: none.
    Json inputs = Json::object();
    // Whether a node that reads an output of a node that did not complete is left out: its trace
    // entry is SKIPPED and names that node. Otherwise it runs, reading null (the default).
    bool skip_after_failure = false;
    // Whether a node whose guest crashed (EXEC_ERROR) has its code and error sent to healing, as
    // a failed RETRY assertion would.
    bool heal_errors = false;
    // What repairs the code of a node whose RETRY assertion failed; null: no node is healed (its
    // heal log says so). The service gives its own.
    std::shared_ptr<const Healer> healer;
    // A re-run: the nodes that run again, and the earlier entries that may stand for the others.
    std::shared_ptr<const RerunPlan> rerun;
    // Where node results are kept and found (null: nowhere), and whether the request asks for it
    // for every node at L0/L1 (a node with `_cache` is cached either way).
    std::shared_ptr<NodeCache> cache;
    bool cache_requested = false;
};

// Must be awaited on the runtime's executor; concurrent levels run as tasks on that executor.
// Hand the program over as a named value (std::move) or a function's result, never as a braced
// temporary (`OrinthProgram{...}`): see the g++ 12 note above.
boost::asio::awaitable<Result<ExecutionLog>> execute_with_config(OrinthProgram program,
                                                                  ExecutionConfig config);

}  // namespace orinth
