// The JSON bodies of the POST endpoints and how they are read from a JSON value.
#pragma once

#include <optional>
#include <string>

#include "kernel/json/json.hpp"
#include "kernel/executor/trace_context.hpp"
#include "kernel/service/run_options.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Each from_json refuses a value that is not an object, or whose required members are missing or
// of the wrong type; the message names the member. Members it does not know are ignored.

struct ValidateRequest {
    std::string code;
    // What a run would ask, checked against the program: {"inputs": …, "from": …} when given.
    Json request = Json::object();
    static Result<ValidateRequest> from_json(const Json& body);
};

struct ExecuteRequest {
    std::string code;
    std::optional<std::string> safety_level;  // absent or null: the default level
    // "approval": "ask": a node above the level waits for a person's decision; absent or null: it
    // ends BLOCKED at once.
    bool ask_approval = false;
    RunOptions options;  // inputs, on_failure, heal_errors, cache
    // Not from the body: the request's `traceparent` header, which the execution's trace continues.
    std::optional<TraceParent> trace_parent = std::nullopt;
    static Result<ExecuteRequest> from_json(const Json& body);
};

// POST /executions/{id}/approvals: {"node", "decision": "allow" | "deny", "note"}.
struct DecisionRequest {
    std::string node;
    bool allow = false;
    std::string note;  // absent or null: empty
    static Result<DecisionRequest> from_json(const Json& body);
};

// POST /executions/{id}/rerun: the id comes from the path.
struct RerunBody {
    std::string from;                         // a node id or "failed"
    std::optional<std::string> code;          // the program as it is now; none: the kept one
    std::optional<std::string> safety_level;
    RunOptions options;
    static Result<RerunBody> from_json(const Json& body);
};

struct InspectRequest {
    std::string execution_id;
    static Result<InspectRequest> from_json(const Json& body);
};

}  // namespace orinth
