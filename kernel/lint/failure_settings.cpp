// Warnings about failure settings that do not read.
#include "kernel/lint/failure_settings.hpp"

#include "kernel/analysis/inputs_read.hpp"
#include "kernel/analysis/node_policy.hpp"
#include "kernel/analysis/ordering.hpp"
#include "kernel/analysis/rerun_from.hpp"

namespace orinth {

// Turns what the analysis functions find into lint warnings. Problems with a node's own settings
// are appended to the caller's list at the node's position, while those of a run request come back
// as a new list at 0:0, since they belong to no place in the source.
void check_failure_settings(const ActionNode& node, std::vector<LintWarning>& out) {
    for (const PolicyProblem& problem : policy_problems(node))
        out.push_back(LintWarning{node.pos.line, node.pos.column,
                                  "node " + node.id + ": " + problem.message + "; the engine ignores this " +
                                      problem.key});
}

std::vector<LintWarning> request_warnings(const OrinthProgram& program, const Json& inputs,
                                          std::optional<std::string_view> from) {
    std::vector<LintWarning> warnings;
    for (std::string& message : unread_inputs(program, inputs)) warnings.push_back(LintWarning{0, 0, std::move(message)});
    // `rerun_failed` is a reserved word, not a node id, so it must return before the lookup below
    // reports it as missing.
    if (!from || *from == rerun_failed) return warnings;
    if (find_action_node(program, *from) != nullptr) return warnings;
    warnings.push_back(LintWarning{0, 0, "Re-run from " + std::string(*from) + ": the program has no such node"});
    return warnings;
}

}  // namespace orinth
