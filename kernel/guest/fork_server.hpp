// Warm Python interpreters: long-lived interpreters per interpreter program, working folder and
// guest environment, started at the first Python node that needs one, which keep processes forked
// ahead of need and hand each node a fresh one instead of the node paying for an interpreter's
// start. Each such process builds the node's cell (cgroups, level, limits, scratch folder) exactly
// as the launcher does before the node's script runs in it; the interpreter itself never runs a
// guest's code. Unused interpreters stop after ORINTH_WARM_IDLE_SECONDS; one that has died is
// replaced at the next node.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kernel/sandbox/containment.hpp"

namespace orinth {

struct WarmServer;

// One node handed to a warm interpreter. The engine's end of the node's report socket, which
// brings the node's pid when its process has started and its wait status when it ends, or says
// that the warm interpreter died first (cell_protocol.hpp). The process stays unreaped, so its pid
// stays valid, until the lease is gone; closing it early ends the process.
class WarmLease {
public:
    WarmLease(int report, std::shared_ptr<WarmServer> server) : report_(report), server_(std::move(server)) {}
    WarmLease(WarmLease&& other) noexcept : report_(other.report_), server_(std::move(other.server_)) {
        other.report_ = -1;
    }
    WarmLease(const WarmLease&) = delete;
    WarmLease& operator=(const WarmLease&) = delete;
    WarmLease& operator=(WarmLease&& other) noexcept {
        std::swap(report_, other.report_);
        std::swap(server_, other.server_);
        return *this;
    }
    ~WarmLease();
    // Hands the report socket over (to a stream that closes it); the lease still counts the node
    // as running on its interpreter until the lease itself is gone.
    int release_report();
    // Stops the interpreter this node was handed to (it did not answer): the next node gets a
    // new one.
    void retire();

private:
    int report_;
    std::shared_ptr<WarmServer> server_;
};

// Whether a Python node may run on a warm interpreter: ORINTH_WARM is on and the launcher and its
// cell library are there.
bool warm_python_enabled();

// Hands a node to the warm interpreter of `interpreter` (an absolute path) for `cell`: `out` and
// `err` are the write ends of the node's output pipes, `script` the read end of the pipe the
// caller then fills with the script header (cell_protocol.hpp) and the script. Starts the
// interpreter when there is none yet. None when no warm interpreter can be had: the node then
// starts cold.
std::optional<WarmLease> send_to_warm_python(const std::string& interpreter, sandbox::GuestCell& cell,
                                             int out, int err, int script);

// Warm interpreters running now.
unsigned warm_python_interpreters();

}  // namespace orinth
