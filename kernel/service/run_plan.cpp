// The plan of a program, taken from the same ordering the driver runs.
#include "kernel/service/run_plan.hpp"

#include "kernel/analysis/ordering.hpp"
#include "kernel/executor/safety.hpp"

namespace orinth {
namespace {

// Lists the action nodes of a program as JSON entries without running them. Each root is ordered
// by schedule_root, and its levels, which hold positions in the root's node list, are turned back
// into nodes and the ids of their producers. A root without a schedule adds its nodes all the
// same.
Json plan_entry(const ActionNode& node, Json depends_on) {
    const bool has_intent = node.meta && node.meta->intent;
    return Json::object({{"code", node.code},
                         {"depends_on", std::move(depends_on)},
                         {"intent", has_intent ? *node.meta->intent : std::string()},
                         {"node", node.id},
                         {"safety", std::string(safety_label(node))}});
}

}  // namespace

Json run_plan(const OrinthProgram& program) {
    Json plan = Json::array();
    for (const RootBlock& root : program.roots) {
        const std::vector<const ActionNode*> nodes = action_nodes(root.blocks);
        auto schedule = schedule_root(nodes);
        if (!schedule) {
            for (const ActionNode* node : nodes) plan.push_back(plan_entry(*node, Json::array()));
            continue;
        }
        // Positions index `nodes`, not the plan: with nodes a, b, c and levels {0, 2}, {1}, the
        // entries come out as a, c, b.
        for (std::size_t k = 0; k < schedule->levels.size(); ++k) {
            for (std::uint32_t position : schedule->levels[k]) {
                Json depends_on = Json::array();
                for (std::uint32_t producer : schedule->producers_of(position)) depends_on.push_back(nodes[producer]->id);
                plan.push_back(plan_entry(*nodes[position], std::move(depends_on)));
            }
        }
    }
    return plan;
}

}  // namespace orinth
