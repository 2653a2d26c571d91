// Planning a re-run and checking that an earlier result still fits its node.
#include "kernel/executor/rerun.hpp"

#include "kernel/executor/log.hpp"
#include "kernel/executor/node.hpp"
#include "kernel/analysis/ordering.hpp"
#include "kernel/executor/safety.hpp"

namespace orinth {
namespace {

// Whether an earlier entry's result can be taken as it is: the node completed, or its condition
// was false (a node skipped after a failure upstream did not decide anything).
bool stands(const Json& entry) {
    // An entry that is no object, or has no string status, does not stand, so a "failed" re-run
    // picks its node.
    const Json* status = entry.is_object() && entry.contains("status") ? &entry["status"] : nullptr;
    if (status == nullptr || !status->is_string()) return false;
    if (*status == "COMPLETED") return true;
    if (*status != "SKIPPED") return false;
    const Json& output = entry.contains("output") ? entry["output"] : Json();
    return !(output.is_object() && output.contains("upstream"));
}

// A missing member and one that is not a string both read as "", which callers take as no value or
// compare as it is.
std::string text_member(const Json& entry, const char* name) {
    auto found = entry.find(name);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// Collects the earlier entries by node id, picks the nodes to run again, then drops the entries
// that cannot be reused. Dependents of the picked nodes are not added to `again` here.
Result<RerunPlan> plan_rerun(const OrinthProgram& program, const Json& original, std::string_view from) {
    RerunPlan plan;
    plan.from = std::string(from);
    if (original.is_object() && original.contains("sys") && original["sys"].is_object())
        plan.origin = text_member(original["sys"], "execution_id");
    // Entries without a node id are left out; for a repeated id the last entry wins.
    if (original.is_object() && original.contains("trace") && original["trace"].is_array())
        for (const Json& entry : original["trace"])
            if (std::string id = text_member(entry, "node"); !id.empty()) plan.entries.insert_or_assign(id, entry);

    bool named = false;
    for (const RootBlock& root : program.roots) {
        for (const ActionNode* node : action_nodes(root.blocks)) {
            auto entry = plan.entries.find(node->id);
            // Say 0x01 completed, 0x02 did not and 0x03 has no entry: "failed" picks 0x02 and
            // 0x03, while asking for 0x01 picks 0x01 alone.
            const bool again = from == rerun_failed ? entry == plan.entries.end() || !stands(entry->second)
                                                    : node->id == from;
            named = named || node->id == from;
            if (again) plan.again.insert(node->id);
        }
    }
    if (from != rerun_failed && !named)
        return fail("The program has no node " + std::string(from) + " to re-run from");
    if (from == rerun_failed && plan.again.empty())
        return fail("Every node of " + plan.origin + " completed: there is nothing that failed to re-run");
    // An entry that does not stand goes even when its node is not in `again`, as can happen when
    // re-running from one node. erase returns the next iterator, so the loop never steps from an
    // erased element.
    for (auto it = plan.entries.begin(); it != plan.entries.end();)
        it = plan.again.contains(it->first) || !stands(it->second) ? plan.entries.erase(it) : std::next(it);
    return plan;
}

std::optional<std::string> reuse_refusal(const ActionNode& node, const Json& entry, const StateLedger& ledger,
                                         std::string_view origin) {
    const std::string ran = " from the one " + std::string(origin) + " ran";
    if (text_member(entry, "code") != node.code) return "its code differs" + ran;
    if (text_member(entry, "safety") != safety_label(node)) return "its level differs" + ran;
    // Taken from the ledger as it is now, so a value changed by a node that ran again shows up as
    // a difference.
    const Json inputs = input_previews(node, ledger);
    const Json earlier = entry.contains("inputs") ? entry["inputs"] : Json::object();
    // Compared as written: 2 and 2.0 are different inputs.
    if (write_json(inputs) != write_json(earlier)) return "its inputs differ" + ran;
    return std::nullopt;
}

}  // namespace orinth
