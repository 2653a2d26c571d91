// Dependency ordering: Kahn's algorithm over node positions, with edges kept in one flat array.
#include "kernel/analysis/ordering.hpp"

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <string_view>
#include <utility>

namespace orinth {
// The list keeps program order, with the members of a parallel block at the block's place; other
// blocks are skipped. The pointers are into the given blocks and last only as long as that vector
// is unchanged.
std::vector<const ActionNode*> action_nodes(const std::vector<Block>& blocks) {
    std::vector<const ActionNode*> nodes;
    for (const Block& block : blocks) {
        if (const auto* node = std::get_if<ActionNode>(&block)) {
            nodes.push_back(node);
        } else if (const auto* parallel = std::get_if<ParallelBlock>(&block)) {
            for (const ActionNode& member : parallel->nodes) nodes.push_back(&member);
        }
    }
    return nodes;
}

std::size_t count_action_nodes(const OrinthProgram& program) {
    std::size_t total = 0;
    for (const RootBlock& root : program.roots) total += action_nodes(root.blocks).size();
    return total;
}

// With a repeated id the first node in program order wins; null means no node has it.
const ActionNode* find_action_node(const OrinthProgram& program, std::string_view id) {
    for (const RootBlock& root : program.roots)
        for (const ActionNode* node : action_nodes(root.blocks))
            if (node->id == id) return node;
    return nullptr;
}

std::unordered_map<std::string, GuestLang> node_languages(const OrinthProgram& program) {
    std::unordered_map<std::string, GuestLang> languages;
    for (const RootBlock& root : program.roots)
        for (const ActionNode* node : action_nodes(root.blocks)) languages.emplace(node->id, node->language);
    return languages;
}

OutputMap build_output_map(std::span<const ActionNode* const> nodes) {
    OutputMap map;
    for (const ActionNode* node : nodes) {
        if (!node->outputs) continue;
        // When several nodes write one address the last one wins, the same choice schedule_root
        // makes.
        for (const OutputBinding& output : *node->outputs) map.insert_or_assign(output.address, node->id);
    }
    return map;
}

OutputMap build_output_map(const std::vector<Block>& blocks) {
    // The temporary list lives until the call returns, long enough for the span over it.
    return build_output_map(action_nodes(blocks));
}

// Nodes are known here by their position in the span. The producers of node i lie in
// schedule.producers from producer_ends[i - 1] (0 for the first node) up to producer_ends[i]. No
// nodes give an empty schedule, not an error.
Result<RootSchedule> schedule_root(std::span<const ActionNode* const> nodes) {
    const std::uint32_t count = static_cast<std::uint32_t>(nodes.size());
    constexpr const char* cycle = "Circular dependency detected in action nodes";
    // Two nodes with one id can never both run (the trace would not tell them apart).
    {
        boost::unordered_flat_set<std::string_view, TextHash, std::equal_to<>> ids;
        ids.reserve(count);
        for (const ActionNode* node : nodes)
            if (!ids.insert(node->id).second) return fail(cycle);
    }

    // Address -> position of the last node whose output binding writes it; the keys are views of
    // the bindings' own strings.
    std::size_t outputs = 0;
    for (const ActionNode* node : nodes) outputs += node->outputs ? node->outputs->size() : 0;
    boost::unordered_flat_map<std::string_view, std::uint32_t, TextHash, std::equal_to<>> writer;
    writer.reserve(outputs);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!nodes[i]->outputs) continue;
        // A later writer replaces an earlier one, so a reader depends on the last writer even if
        // that node stands after it.
        for (const OutputBinding& output : *nodes[i]->outputs) writer.insert_or_assign(output.address, i);
    }

    RootSchedule schedule;
    schedule.producer_ends.resize(count);
    std::vector<std::uint32_t> in_degree(count, 0);
    // Counts are kept one place up, so that after the running sum below out_count[s] and
    // out_count[s + 1] bound the dependents of s. If nodes 1 and 2 both read from node 0, then
    // 0,2,0,0 becomes 0,2,2,2.
    std::vector<std::uint32_t> out_count(std::size_t{count} + 1, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        for (const std::string& address : nodes[i]->depends_on) {
            auto producer = writer.find(address);
            if (producer == writer.end()) continue;  // from a context block or an earlier root
            // An address listed twice makes two edges and raises the in-degree twice; both are
            // taken off again when the producer is passed. A node that reads its own output gets
            // an edge to itself and so counts as a cycle.
            schedule.producers.push_back(producer->second);
            ++in_degree[i];
            ++out_count[producer->second + 1];
        }
        // Set even for a node without producers, whose range is then empty.
        schedule.producer_ends[i] = static_cast<std::uint32_t>(schedule.producers.size());
    }

    // Dependents of each node, contiguous and in recording order (a stable counting sort of the
    // edges, which are the producer lists read node by node).
    for (std::uint32_t s = 0; s < count; ++s) out_count[s + 1] += out_count[s];
    std::vector<std::uint32_t> dependents(schedule.producers.size());
    {
        // A copy of the range starts, each moved on as an edge is placed; out_count itself has to
        // stay intact for the level loop.
        std::vector<std::uint32_t> fill(out_count.begin(), out_count.end() - 1);
        std::uint32_t begin = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t e = begin; e < schedule.producer_ends[i]; ++e)
                dependents[fill[schedule.producers[e]]++] = i;
            begin = schedule.producer_ends[i];
        }
    }

    IndexLevels& levels = schedule.levels;
    // A node enters only when its in-degree is or becomes zero, so at most once, and count places
    // are enough.
    levels.order.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        if (in_degree[i] == 0) levels.order.push_back(i);
    std::size_t begin = 0;
    while (begin < levels.order.size()) {
        // The end is fixed before the pass, so nodes appended during it fall into the next level.
        // With 1 and 2 reading from 0, and 3 from both, order is 0,1,2,3 and ends is 1,3,4.
        const std::size_t end = levels.order.size();
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint32_t s = levels.order[k];
            for (std::uint32_t e = out_count[s]; e < out_count[s + 1]; ++e)
                if (--in_degree[dependents[e]] == 0) levels.order.push_back(dependents[e]);
        }
        levels.ends.push_back(static_cast<std::uint32_t>(end));
        begin = end;
    }
    // Nodes on a cycle, and those that depend on them, never reach in-degree zero, so the order
    // comes out short.
    if (levels.order.size() != count) return fail(cycle);
    return schedule;
}

}  // namespace orinth
