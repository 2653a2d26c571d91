// Dependency ordering: Kahn's algorithm over node ids, with edges kept in one flat array.
#include "kernel/executor/ordering.hpp"

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <string_view>
#include <utility>

namespace orinth {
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

OutputMap build_output_map(std::span<const ActionNode* const> nodes) {
    OutputMap map;
    for (const ActionNode* node : nodes) {
        if (!node->outputs) continue;
        for (const OutputBinding& output : *node->outputs) map.insert_or_assign(output.address, node->id);
    }
    return map;
}

OutputMap build_output_map(const std::vector<Block>& blocks) {
    return build_output_map(action_nodes(blocks));
}

Result<IndexLevels> topological_levels(std::span<const ActionNode* const> nodes, const OutputMap& output_map) {
    // Node ids become slots; nodes with equal ids share one slot (and so one in-degree), which
    // leaves fewer ids processed than nodes given and reports the duplicate as a cycle.
    boost::unordered_flat_map<std::string_view, std::uint32_t, TextHash, std::equal_to<>> slot_of;
    slot_of.reserve(nodes.size());
    std::vector<std::string_view> ids;
    ids.reserve(nodes.size());
    std::vector<std::uint32_t> node_slot(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto [it, inserted] = slot_of.try_emplace(nodes[i]->id, static_cast<std::uint32_t>(ids.size()));
        if (inserted) ids.push_back(nodes[i]->id);
        node_slot[i] = it->second;
    }
    const std::size_t slots = ids.size();

    // Edges producer -> dependent in the order they are recorded.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    std::vector<std::uint32_t> in_degree(slots, 0);
    std::vector<std::uint32_t> out_count(slots + 1, 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (const std::string& address : nodes[i]->depends_on) {
            auto producer = output_map.find(address);
            if (producer == output_map.end()) continue;  // from a context block or an earlier root
            auto slot = slot_of.find(producer->second);
            if (slot == slot_of.end()) continue;
            edges.emplace_back(slot->second, node_slot[i]);
            ++in_degree[node_slot[i]];
            ++out_count[slot->second + 1];
        }
    }
    // Dependents of each slot, contiguous and in recording order (a stable counting sort).
    for (std::size_t s = 0; s < slots; ++s) out_count[s + 1] += out_count[s];
    std::vector<std::uint32_t> dependents(edges.size());
    {
        std::vector<std::uint32_t> fill(out_count.begin(), out_count.end() - 1);
        for (const auto& [producer, dependent] : edges) dependents[fill[producer]++] = dependent;
    }

    // The order array is also the work queue: each level is the run of positions appended while
    // the previous one was taken.
    IndexLevels levels;
    levels.order.reserve(slots);
    for (std::uint32_t s = 0; s < slots; ++s) {
        if (in_degree[s] == 0) levels.order.push_back(s);
    }
    std::size_t begin = 0;
    while (begin < levels.order.size()) {
        const std::size_t end = levels.order.size();
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint32_t s = levels.order[k];
            for (std::uint32_t e = out_count[s]; e < out_count[s + 1]; ++e) {
                if (--in_degree[dependents[e]] == 0) levels.order.push_back(dependents[e]);
            }
        }
        levels.ends.push_back(static_cast<std::uint32_t>(end));
        begin = end;
    }
    const std::size_t processed = levels.order.size();
    // Without duplicate ids every node has a slot of its own, numbered in node-list order, so a
    // slot is the node's position.
    if (processed != nodes.size()) return fail("Circular dependency detected in action nodes");
    return levels;
}

Result<Levels> topological_sort(std::span<const ActionNode* const> nodes, const OutputMap& output_map) {
    auto positions = topological_levels(nodes, output_map);
    if (!positions) return fail(positions.error());
    Levels levels;
    levels.reserve(positions->size());
    for (std::size_t k = 0; k < positions->size(); ++k) {
        const auto level = (*positions)[k];
        std::vector<std::string>& ids = levels.emplace_back();
        ids.reserve(level.size());
        for (std::uint32_t i : level) ids.emplace_back(nodes[i]->id);
    }
    return levels;
}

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
        for (const OutputBinding& output : *nodes[i]->outputs) writer.insert_or_assign(output.address, i);
    }

    RootSchedule schedule;
    schedule.producer_ends.resize(count);
    std::vector<std::uint32_t> in_degree(count, 0);
    std::vector<std::uint32_t> out_count(std::size_t{count} + 1, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        for (const std::string& address : nodes[i]->depends_on) {
            auto producer = writer.find(address);
            if (producer == writer.end()) continue;  // from a context block or an earlier root
            schedule.producers.push_back(producer->second);
            ++in_degree[i];
            ++out_count[producer->second + 1];
        }
        schedule.producer_ends[i] = static_cast<std::uint32_t>(schedule.producers.size());
    }

    // Dependents of each node, contiguous and in recording order (a stable counting sort of the
    // edges, which are the producer lists read node by node).
    for (std::uint32_t s = 0; s < count; ++s) out_count[s + 1] += out_count[s];
    std::vector<std::uint32_t> dependents(schedule.producers.size());
    {
        std::vector<std::uint32_t> fill(out_count.begin(), out_count.end() - 1);
        std::uint32_t begin = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            for (std::uint32_t e = begin; e < schedule.producer_ends[i]; ++e)
                dependents[fill[schedule.producers[e]]++] = i;
            begin = schedule.producer_ends[i];
        }
    }

    IndexLevels& levels = schedule.levels;
    levels.order.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        if (in_degree[i] == 0) levels.order.push_back(i);
    std::size_t begin = 0;
    while (begin < levels.order.size()) {
        const std::size_t end = levels.order.size();
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint32_t s = levels.order[k];
            for (std::uint32_t e = out_count[s]; e < out_count[s + 1]; ++e)
                if (--in_degree[dependents[e]] == 0) levels.order.push_back(dependents[e]);
        }
        levels.ends.push_back(static_cast<std::uint32_t>(end));
        begin = end;
    }
    if (levels.order.size() != count) return fail(cycle);
    return schedule;
}

std::vector<std::string> producer_list(const ActionNode& node, const OutputMap& output_map) {
    std::vector<std::string> producers;
    for (const std::string& address : node.depends_on) {
        if (auto it = output_map.find(address); it != output_map.end()) producers.push_back(it->second);
    }
    return producers;
}

ProducerLists producer_lists(
    std::span<const ActionNode* const> nodes, const OutputMap& output_map) {
    ProducerLists lists;
    lists.reserve(nodes.size());
    for (const ActionNode* node : nodes) lists.insert_or_assign(node->id, producer_list(*node, output_map));
    return lists;
}

}  // namespace orinth
