// The approval gate's memory of decided nodes and the decision's JSON form.
#include "kernel/executor/approval.hpp"

namespace orinth {

// Gives a decision its text and JSON forms and remembers decisions by node under a mutex, timeouts
// and cancellations included, so that a later request for a decided node is answered without
// asking.
std::string_view ApprovalDecision::name() const {
    switch (kind) {
        case Kind::Allow: return "allow";
        case Kind::Deny: return "deny";
        case Kind::Timeout: return "timeout";
        case Kind::Cancelled: return "cancelled";
    }
    return "deny";
}

Json to_json(const ApprovalDecision& decision) {
    return Json::object({{"decision", std::string(decision.name())}, {"note", decision.note}, {"when", decision.when}});
}

boost::asio::awaitable<ApprovalDecision> ApprovalGate::decide(ApprovalRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = decided_.find(request.node); found != decided_.end()) co_return found->second;
    }
    // Copied first, because the request is moved into ask(). No lock is held during that wait.
    std::string node = request.node;
    ApprovalDecision decision = co_await ask(std::move(request));
    std::lock_guard lock(mutex_);
    decided_.emplace(std::move(node), decision);
    co_return decision;
}

}  // namespace orinth
