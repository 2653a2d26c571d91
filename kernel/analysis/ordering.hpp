// Dependency ordering of one root's action nodes: output map, levels, and each node's producers.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Levels as positions in the node list the ordering was given, kept in one array; the nodes of one
// level do not depend on each other.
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

// Every action node of the program, root after root, as the driver runs them: how many, the first
// with an id, and each id's language (the first node with the id decides).
std::size_t count_action_nodes(const OrinthProgram& program);
const ActionNode* find_action_node(const OrinthProgram& program, std::string_view id);
std::unordered_map<std::string, GuestLang> node_languages(const OrinthProgram& program);

OutputMap build_output_map(const std::vector<Block>& blocks);
OutputMap build_output_map(std::span<const ActionNode* const> nodes);

// One root's ordering as the driver runs it, everything given by position in the node list: the
// levels (the nodes no node of the root feeds first, in node-list order; then each level the nodes
// the one before it released, in release order) and each node's producers (one per dependency
// entry whose address a node of the root writes, in entry order, duplicates kept; the last writer
// of an address is its producer). Built with one hash lookup per dependency entry and no copies of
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

}  // namespace orinth
