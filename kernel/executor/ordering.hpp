// Dependency ordering of one root's action nodes: output map, levels, and each node's producers.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// Open-addressing maps: with 100,000-node roots the ordering is dominated by hash lookups, and
// these take roughly half the time of std::unordered_map. Lookups accept string views.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class V>
using TextMap = boost::unordered_flat_map<std::string, V, TextHash, std::equal_to<>>;

// Ledger address -> id of the node whose output binding writes it (the last such node).
using OutputMap = TextMap<std::string>;
// Node id -> producer list (ids of the nodes whose outputs it reads).
using ProducerLists = TextMap<std::vector<std::string>>;
// Levels of node ids; the nodes of one level do not depend on each other.
using Levels = std::vector<std::vector<std::string>>;
// The same levels as positions in the node list the ordering was given, kept in one array.
struct IndexLevels {
    std::vector<std::uint32_t> order;  // node positions, level after level
    std::vector<std::uint32_t> ends;   // where each level ends in `order`

    std::size_t size() const { return ends.size(); }
    std::span<const std::uint32_t> operator[](std::size_t level) const {
        const std::uint32_t begin = level == 0 ? 0 : ends[level - 1];
        return std::span<const std::uint32_t>(order).subspan(begin, ends[level] - begin);
    }
};

// The action nodes of a root's blocks in block order: an Action block gives its node, a Parallel
// block all of its nodes; other blocks give nothing. The pointers point into `blocks`.
std::vector<const ActionNode*> action_nodes(const std::vector<Block>& blocks);

OutputMap build_output_map(const std::vector<Block>& blocks);
OutputMap build_output_map(std::span<const ActionNode* const> nodes);

// Orders `nodes` into levels by their dependency entries, or gives
// "Circular dependency detected in action nodes" (also when two nodes share an id).
// Linear in nodes plus dependency entries. The order inside the first level is node-list order,
// which callers must not rely on.
Result<Levels> topological_sort(std::span<const ActionNode* const> nodes, const OutputMap& output_map);
// The same ordering with each node given by its position in `nodes` (ids are unique when it
// succeeds, so a position names one node).
Result<IndexLevels> topological_levels(std::span<const ActionNode* const> nodes, const OutputMap& output_map);

// One root's ordering as the driver runs it, everything given by position in the node list: the
// levels (as topological_levels gives them) and each node's producers (as producer_list gives them,
// positions instead of ids). Built with one hash lookup per dependency entry and no copies of
// names, so a root of 100,000 nodes costs about as much per node as one of 1,000.
struct RootSchedule {
    IndexLevels levels;
    std::vector<std::uint32_t> producer_ends;  // where each node's producers end in `producers`
    std::vector<std::uint32_t> producers;

    std::span<const std::uint32_t> producers_of(std::size_t node) const {
        const std::uint32_t begin = node == 0 ? 0 : producer_ends[node - 1];
        return std::span<const std::uint32_t>(producers).subspan(begin, producer_ends[node] - begin);
    }
};

// The schedule of `nodes` with the output map of `nodes` themselves (build_output_map), or
// "Circular dependency detected in action nodes" (also when two nodes share an id). The strings
// of `nodes` are read in place: they must stay unchanged while this runs.
Result<RootSchedule> schedule_root(std::span<const ActionNode* const> nodes);

// The ids of the nodes whose outputs `node` reads: one per dependency entry whose address is in the
// map, in entry order, duplicates kept.
std::vector<std::string> producer_list(const ActionNode& node, const OutputMap& output_map);

// The producer list of every node id; when two nodes share an id the later one's list wins.
ProducerLists producer_lists(
    std::span<const ActionNode* const> nodes, const OutputMap& output_map);

}  // namespace orinth
