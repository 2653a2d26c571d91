// Executions that run in the background: each one's events so far (for followers that connect at
// any time), its progress and its cancellation handle, and the registry that finds them by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/guest/cancellation.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/executor/observer.hpp"
#include "kernel/json/json.hpp"
#include "kernel/service/run_approvals.hpp"

namespace orinth {

// One thing that happened to an execution: "node_started" {"node"}, "node_finished" {"duration_ms",
// "node", "nodes_finished", "nodes_total", "status"}, and last "execution_finished" with
// "global_status" (the log's, or "ERROR" with "error" when the engine gave no log).
struct RunEvent {
    std::string name;
    std::string data;  // compact JSON
};

RunEvent node_started_event(std::string_view node);
RunEvent node_finished_event(std::string_view node, std::string_view status, std::uint64_t duration_ms,
                             std::size_t finished, std::size_t total);
RunEvent execution_finished_event(const ExecutionLog& log);
RunEvent execution_failed_event(std::string_view execution_id, std::string_view message);

// The events a finished execution went through, rebuilt from its log (a follower that arrives
// after the execution left the registry): each node's start and finish in the order of the trace,
// then the last event. Fails when the text is no log.
Result<std::vector<RunEvent>> events_of_log(std::string_view log_text);

// One execution running in the background. Every member may be used from any thread.
class LiveRun : public ExecutionObserver {
public:
    // `plan` as run_plan gives it; `approvals` set when nodes above the ceiling wait for a person.
    LiveRun(std::string execution_id, std::size_t nodes_total, Json plan = Json::array(),
            std::shared_ptr<RunApprovals> approvals = nullptr,
            std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>());

    const std::string& execution_id() const { return execution_id_; }
    // When it started, as the log's timestamps are written.
    const std::string& started_at() const { return started_at_; }
    const std::shared_ptr<RunApprovals>& approvals() const { return approvals_; }
    const std::shared_ptr<Cancellation>& cancellation() const { return cancellation_; }

    struct Progress {
        std::size_t finished = 0;
        std::size_t total = 0;
    };
    Progress progress() const;

    // What a viewer needs while the run goes on: {"execution_id", "nodes_finished", "nodes_total",
    // "plan", "queued": true only while it waits its turn, "running" (ids of the nodes under way),
    // "status": "RUNNING", "trace" (the entries of the nodes finished so far, in the order they
    // finished), "waiting_for_approval"}.
    Json running_state() const;

    // The run waits for its turn to begin; then it begins.
    void wait_turn();
    void begin();

    void node_started(std::string_view node, std::size_t total) override;
    void node_finished(const NodeTrace& trace, std::size_t finished, std::size_t total) override;

    // The last event; no event follows it.
    void end(RunEvent last);
    // Set when the execution ended without a kept log: why, and whether the log store (rather than
    // the engine) failed.
    void set_failure(std::string message, bool store_fault);
    std::optional<std::string> failure() const;
    bool store_fault() const;
    bool ended() const;

    // Copies of the events from index `from` on, at most about `max_bytes` of them (always at least
    // one when there is one); `last` says that the final event is among them.
    struct Batch {
        std::vector<RunEvent> events;
        bool last = false;
    };
    Batch read(std::size_t from, std::size_t max_bytes) const;

    // Calls `wake` once as soon as there are more than `seen` events (at once when there already
    // are). The number forgets the call again; forgetting one that already ran does nothing.
    std::uint64_t on_event(std::size_t seen, std::function<void()> wake);
    void forget(std::uint64_t waiter);

private:
    void append(RunEvent event);  // with mutex_ held; wakes the waiters

    const std::string execution_id_;
    const std::string started_at_ = format_timestamp(WallClock::now());
    const std::shared_ptr<Cancellation> cancellation_;
    const Json plan_;
    const std::shared_ptr<RunApprovals> approvals_;
    mutable std::mutex mutex_;
    std::vector<RunEvent> events_;
    bool ended_ = false;
    bool queued_ = false;
    std::size_t finished_ = 0;
    std::size_t total_;
    std::vector<std::string> running_;
    Json finished_entries_ = Json::array();
    std::optional<std::string> failure_;
    bool store_fault_ = false;
    std::uint64_t next_waiter_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiters_;
};

// The executions that run now, by id, and the last few that ended without a kept log (so that
// whoever asks learns why). A run that ended with its log kept leaves: the log store answers for it.
class LiveRuns {
public:
    // How many runs that ended without a log are remembered.
    static constexpr std::size_t failures_kept = 64;

    void add(std::shared_ptr<LiveRun> run);
    std::shared_ptr<LiveRun> find(std::string_view execution_id) const;
    // The run has ended: it leaves, or is remembered when it failed.
    void settle(const std::shared_ptr<LiveRun>& run);
    std::size_t running() const;
    // Nodes of the running executions that wait for a person's decision.
    std::size_t approvals_waiting() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<LiveRun>> runs_;
    std::deque<std::string> failed_;  // oldest first
};

}  // namespace orinth
