// The approvals of a run of a shared store: a node that waits is a row of the store, any instance
// takes the decision into that row, and the worker that runs the node reads it there.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "kernel/executor/approval.hpp"
#include "kernel/guest/cancellation.hpp"
#include "kernel/service/log_store.hpp"
#include "kernel/service/run_signals.hpp"
#include "kernel/service/run_store.hpp"

namespace orinth {

// How often a waiting node reads its row when the store announces nothing (SQLite), and when it
// does (PostgreSQL: the announcement wakes it, the look only covers one that was missed).
inline constexpr std::chrono::milliseconds quiet_decision_look{100};
inline constexpr std::chrono::milliseconds notified_decision_look{1'000};

class StoreApprovals final : public ApprovalGate {
public:
    // Waits under `lease`; a node waits at most `timeout` from its first wait (a takeover does not
    // start the clock again) and then ends as denied by the clock. Cancelling the execution ends
    // every wait at once. `signals` may be null (then only the short look); it must outlive the run.
    StoreApprovals(std::shared_ptr<LogStore> store, Lease lease, std::chrono::milliseconds timeout,
                   std::shared_ptr<Cancellation> cancellation, RunSignals* signals);

protected:
    boost::asio::awaitable<ApprovalDecision> ask(ApprovalRequest request) override;

private:
    boost::asio::awaitable<ApprovalDecision> wait(ApprovalRequest request);

    const std::shared_ptr<LogStore> store_;
    const Lease lease_;
    const std::chrono::milliseconds timeout_;
    const std::shared_ptr<Cancellation> cancellation_;
    RunSignals* const signals_;
};

// The waiting nodes as a running run's answer shows them: {"code", "inputs", "intent", "level",
// "node", "since"}, as a live run's approvals list them.
Json waiting_json(const std::vector<StoredApproval>& waiting);

// Whether a run's options (the row's compact JSON object) ask for approvals.
bool asks_approvals(std::string_view options);

}  // namespace orinth
