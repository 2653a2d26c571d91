// The nodes of one background execution that wait for a person's decision, and the way a decision
// reaches the waiting node from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/executor/approval.hpp"
#include "kernel/guest/cancellation.hpp"
#include "kernel/json/json.hpp"

namespace orinth {

class RunApprovals : public ApprovalGate {
public:
    // A node that gets no decision within `timeout` ends as denied by the clock; cancelling the
    // execution ends every wait at once.
    RunApprovals(std::chrono::milliseconds timeout, std::shared_ptr<Cancellation> cancellation);

    // The waiting nodes in the order they began to wait: {"code", "inputs", "intent", "level",
    // "node", "since"}.
    Json waiting() const;
    bool any_waiting() const;
    std::size_t waiting_count() const;

    enum class Answer { Taken, NotWaiting };
    // Hands the decision to the node, once: a node that does not wait (never did, was answered
    // already, timed out) changes nothing.
    Answer answer(std::string_view node, bool allow, std::string note, ApprovalDecision* taken);

protected:
    boost::asio::awaitable<ApprovalDecision> ask(ApprovalRequest request) override;

private:
    struct Waiting;
    const std::chrono::milliseconds timeout_;
    const std::shared_ptr<Cancellation> cancellation_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Waiting>> waiting_;
};

}  // namespace orinth
