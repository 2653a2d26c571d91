// A node's own failure settings, read from its ::META extras: retries after a crash, its guest's
// time limit and how long its result may be reused from the node cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

using Milliseconds = std::chrono::milliseconds;

// The most `_retries` a node may ask for.
inline constexpr std::uint32_t max_node_retries = 10;

struct NodePolicy {
    std::uint32_t retries = 0;          // `_retries`: re-runs of unchanged code after EXEC_ERROR
    std::optional<Milliseconds> timeout;  // `_timeout`: the guest's own limit
    std::optional<Milliseconds> cache;    // `_cache`: how long a kept result may be reused
};

// A duration as written in a program or a request: a whole number and a unit, "ms", "s", "m",
// "h" or "d" ("250ms", "30s", "10m"); a bare whole number counts seconds. Zero is refused.
Result<Milliseconds> parse_duration(std::string_view text);

// The text of a duration as people read it back: "30 s", "250 ms", "10 min" (the largest unit that
// divides it).
std::string duration_text(Milliseconds duration);

// One extra that does not read: its key and why ("_retries must be a whole number from 0 to 10").
struct PolicyProblem {
    std::string key;
    std::string message;
};

// The settings the node's extras give; an extra that does not read is left out (lint names it).
NodePolicy node_policy(const ActionNode& node);

// The extras among `_retries`, `_timeout` and `_cache` that do not read, in that order.
std::vector<PolicyProblem> policy_problems(const ActionNode& node);

}  // namespace orinth
