// The options a run request may add to its program and level: run inputs, what happens to the
// dependents of a failure, healing of crashes and the node cache — read the same way from an HTTP
// body, MCP arguments and the command line.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kernel/executor/driver.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

struct RunOptions {
    Json inputs = Json::object();     // address -> value
    bool skip_after_failure = false;  // "on_failure": "skip"
    bool heal_errors = false;
    bool cache = false;               // "cache": true: nodes at L0/L1 use the node cache

    void apply_to(ExecutionConfig& config) const;
    // The options an execution was configured with (the inverse of apply_to).
    static RunOptions of(const ExecutionConfig& config);
};

// Reads "inputs" (an object whose names are addresses), "on_failure" ("continue" or "skip") and
// "heal_errors" and "cache" (booleans) from a request object; absent or null members keep the defaults. The
// message names the member: "on_failure must be \"continue\" or \"skip\"".
Result<RunOptions> read_run_options(const Json& request);

// The members of a request object that read_run_options reads back as `options`; the defaults are
// left out.
Json run_option_members(const RunOptions& options);

// One `--set` argument: "$price=20" gives ("$price", 20). The value is read as JSON; text that is
// not JSON (a bare word) is the string itself.
Result<std::pair<std::string, Json>> parse_input_assignment(std::string_view text);

}  // namespace orinth
