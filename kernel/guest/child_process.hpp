// Child processes of the guest runners: spawned with posix_spawn, both output streams captured,
// awaited through a pidfd on the caller's executor, never left running or unreaped.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/guest/guest_slots.hpp"
#include "kernel/guest/output_budget.hpp"
#include "kernel/guest/cancellation.hpp"
#include "kernel/sandbox/containment.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

struct ChildRun {
    // A constructor (not an aggregate) so that a temporary can be handed to a coroutine safely:
    // g++ 12 destroys brace-initialised aggregate temporaries passed to coroutines twice.
    ChildRun(std::string program_name, std::vector<std::string> arguments)
        : program(std::move(program_name)), args(std::move(arguments)) {}

    std::string program;             // found on the search path; no shell in between
    std::vector<std::string> args;   // the arguments after the program name
    // Written to the child's standard input, which is then closed; none: standard input is
    // /dev/null.
    std::optional<std::string> input;
    // 0: wait as long as the child runs. Otherwise the whole group is killed when the limit
    // passes. The child always leads a process group of its own, and whatever is left in that
    // group when the child exits is killed then.
    std::chrono::milliseconds timeout{0};
    // "NAME=value" entries the child gets on top of its environment (a guest's: see GuestCell),
    // replacing any inherited variable of the same name.
    std::vector<std::string> environment;
    // A guest: started through the launcher in a cell of its own (cgroups, scratch folder, the
    // environment without secrets), under the limits of the settings, holding one of `slots`
    // (its engine's) and keeping at most `output_limit` bytes of each output stream.
    bool guest = false;
    GuestSlots* slots = nullptr;
    std::uint64_t output_limit = 0;
    // The level the guest is confined to; none: not confined (ORINTH_SANDBOX=off).
    std::optional<sandbox::LevelIndex> level;
    // "NAME=value" a guest receives on purpose (secrets, proxy settings), beyond the inputs.
    std::vector<std::string> granted;
    // The only TCP port a confined guest may connect to; none: as its level says.
    std::optional<std::uint16_t> egress_port;
    // Kills the guest's tree when its execution is cancelled; may be empty.
    std::shared_ptr<Cancellation> cancellation;
    // What the execution's guests may still write together; may be empty.
    std::shared_ptr<OutputBudget> output_budget;
    // A Python guest whose script is `input`: it runs on a warm interpreter when one can be had
    // (see fork_server.hpp), with standard input /dev/null there; otherwise as the arguments say.
    bool warm = false;
    // A guest whose script is `input` and whose interpreter may have been started ahead with these
    // arguments (see prestarted.hpp).
    bool ahead = false;
};

struct ChildExit {
    int wait_status = 0;      // as waitpid reports it
    bool timed_out = false;   // the time limit killed the process group
    std::string out;          // standard output, every byte
    std::string err;          // standard error, every byte (up to the output limit)
    // Set when the engine ended the guest at a limit: which one, as the node's message names it
    // ("output limit (33554432 bytes per stream, ORINTH_GUEST_OUTPUT_BYTES)").
    std::optional<std::string> limit;
    bool cancelled = false;   // the execution was cancelled while the guest ran or waited

    // Exited by itself with status 0.
    bool succeeded() const;
};

// Starts the child and waits, without blocking the executor's threads, until it has exited and
// both its output streams are closed. The error is the operating system's text for a failed start.
// A child that exits before it has read all of `input` makes the write fail with EPIPE only where
// the program's main has SIGPIPE ignored or handled, as each of ours does: the library leaves the
// process's signal dispositions alone.
boost::asio::awaitable<Result<ChildExit>> run_child(ChildRun run);

}  // namespace orinth
