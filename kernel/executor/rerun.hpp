// Re-runs: which nodes of a program run again and which take their result from an earlier run of
// it, and the check that an earlier result still stands for the node as the program has it now.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kernel/analysis/rerun_from.hpp"
#include "kernel/ast/program.hpp"
#include "kernel/executor/ledger.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

struct RerunPlan {
    std::string origin;  // the earlier execution's id
    std::string from;    // a node id or "failed", as asked
    // Nodes that run again whatever the earlier run did; whatever reads their outputs runs again too.
    std::unordered_set<std::string> again;
    // The earlier trace entries (JSON, as logged) of nodes that completed, or were skipped by their
    // condition: they may stand for their node.
    std::unordered_map<std::string, Json> entries;
};

// The plan for re-running `program` after the run logged in `original` (its JSON): from a node
// (that node and what depends on it run again) or from "failed" (every node that did not complete,
// or has no entry, and what depends on them). Fails when `from` names no node of the program
// ("The program has no node 0x99 to re-run from") or nothing failed.
Result<RerunPlan> plan_rerun(const OrinthProgram& program, const Json& original, std::string_view from);

// Why the earlier entry cannot stand for `node` now, or none when it can: its code, level or the
// inputs the node would read here differ ("its code differs from the one exe_… ran").
std::optional<std::string> reuse_refusal(const ActionNode& node, const Json& entry, const StateLedger& ledger,
                                         std::string_view origin);

}  // namespace orinth
