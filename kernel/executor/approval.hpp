// Asking a person before a node above the execution's ceiling runs: the request, the answer, and
// the gate an execution asks through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/json/json.hpp"

namespace orinth {

// What a person is shown: the node, what it means to do, the level it wants, its code and the
// values it would read.
struct ApprovalRequest {
    std::string node;
    std::string intent;
    std::string level;   // the node's display label, "L3 (Net-Egress)"
    std::string ceiling; // the execution's, "L2 (State-Mod)"
    std::string code;
    Json inputs = Json::object();  // as the trace entry shows them (large values cut)
    std::string reason;  // the gate's refusal text, which a denial or a timeout keeps
};

struct ApprovalDecision {
    enum class Kind { Allow, Deny, Timeout, Cancelled };
    Kind kind = Kind::Deny;
    std::string note;
    std::string when;  // RFC 3339, as the log's timestamps

    bool allowed() const { return kind == Kind::Allow; }
    // "allow", "deny", "timeout" or "cancelled".
    std::string_view name() const;
};

// The trace entry's "approval" member: {"decision", "note", "when"}.
Json to_json(const ApprovalDecision& decision);

// One execution's way of asking. A node's retries do not ask again: the first answer for a node
// stands for the whole execution.
class ApprovalGate {
public:
    virtual ~ApprovalGate() = default;

    boost::asio::awaitable<ApprovalDecision> decide(ApprovalRequest request);

protected:
    // May wait as long as it likes, but never blocks the executor's thread: the other nodes of the
    // execution go on meanwhile.
    virtual boost::asio::awaitable<ApprovalDecision> ask(ApprovalRequest request) = 0;

private:
    std::mutex mutex_;
    std::map<std::string, ApprovalDecision> decided_;
};

}  // namespace orinth
