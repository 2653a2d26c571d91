// The one interface through which a running execution tells the outside what happens: a node
// starts, a node finishes. The command line's status line, MCP progress notifications and the HTTP
// event stream are all built on it.
#pragma once

#include <cstddef>
#include <string_view>

#include "kernel/executor/log.hpp"

namespace orinth {

// Nodes of a concurrent level report from their own tasks, so both calls may come from several
// threads at once; an implementation guards its own state. A node's start is reported once, before
// its first attempt (retries are part of the same node), and always before its finish. An
// exception thrown inside a concurrent task ends the execution with "Task join error: "; one
// thrown for a node run in place leaves the awaited call.
class ExecutionObserver {
public:
    virtual ~ExecutionObserver() = default;

    // `total` is the number of action nodes in the program.
    virtual void node_started(std::string_view node, std::size_t total) {
        (void)node;
        (void)total;
    }

    // Every node finishes once, skipped and blocked ones too, with its final trace entry;
    // `finished` counts the nodes finished so far, this one included; these calls come one at a
    // time, in the order of their counts.
    virtual void node_finished(const NodeTrace& trace, std::size_t finished, std::size_t total) {
        (void)trace;
        (void)finished;
        (void)total;
    }
};

}  // namespace orinth
