// A run of a shared store carried out in this process: the driver with the run's journal (every
// node's start and finish kept as events, each finish with its checkpoint), its lease renewed, its
// cancel flag watched, and its log kept with the run's final state in one transaction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/executor/driver.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/service/log_store.hpp"
#include "kernel/service/run_signals.hpp"
#include "kernel/service/run_store.hpp"

namespace orinth {

struct DurableOptions {
    // How long a claim holds a run without renewal; renewed every third of it, at most every second
    // (so a cancel flag is seen within a second).
    std::int64_t lease_ms = 10'000;
    std::uint32_t max_attempts = 3;
    // The bound on queued and running runs that a background submission must stay under.
    RunBounds bounds;
    // Without a run table (the memory store): background runs carried out at once, the rest
    // waiting their turn (0: no limit).
    std::size_t background_runs = 0;
    // How long a node waits for a store that has gone away to take its checkpoint before this
    // process gives the run up (its lease then runs out and a worker takes it over once the store
    // is back).
    std::chrono::milliseconds store_wait{30'000};
    // How long a node of a run that asks for approvals waits for a decision, from its first wait.
    std::chrono::milliseconds approval_timeout{300'000};
};

// How a run carried out here ended.
struct DurableEnd {
    // The log, when this process kept it (the run is finished or cancelled).
    std::optional<ExecutionLog> log;
    std::shared_ptr<const std::string> text;
    // Why this process gave the run up (lost its lease, the store stayed away) or why the run has
    // no log (its row could not be run); empty when the log was kept.
    std::optional<std::string> problem;
    bool store_fault = false;  // the store, not the run, is why
};

// Carries out a run this process has claimed (or submitted as its own). `config` gives the
// progress stream and an optional observer; the rest (id, level, journal, cancellation, and the
// approvals when the run asks for them) comes from the run. `signals` (may be null; outlives the
// run) wakes a node waiting for a decision as soon as the store announces one. Must be awaited on
// the runtime's executor.
boost::asio::awaitable<DurableEnd> carry_out(std::shared_ptr<LogStore> store, ClaimedRun run,
                                             DurableOptions options, ExecutionConfig config,
                                             RunSignals* signals = nullptr);

// What the log of a run taken over `attempts - 1` times says about it; absent for a first attempt.
std::optional<std::uint64_t> takeovers(std::uint32_t attempts);

}  // namespace orinth
