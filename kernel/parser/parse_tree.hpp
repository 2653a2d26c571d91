// The parse tree the grammar engine yields: a flat pre-order array of nodes over the source text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kernel/parser/grammar.hpp"
#include "kernel/util/node_memory.hpp"

namespace orinth {

// Nodes are stored in pre-order; a node's children follow it, and `next` is the index one past
// its whole subtree (its next sibling). One flat array keeps building and freeing cheap and keeps
// any walk free of recursion into the tree's own structure.
// No default values: the machine sizes the array ahead of its writes, and a node is always
// written whole before it is read.
struct ParseNode {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t next;
    Rule rule;
};

using NodeVector = std::vector<ParseNode, NodeAllocator<ParseNode>>;

class ParseTree {
public:
    static constexpr std::uint32_t none = UINT32_MAX;

    std::string_view source;
    NodeVector nodes;

    Rule rule(std::uint32_t node) const { return nodes[node].rule; }
    std::uint32_t start(std::uint32_t node) const { return nodes[node].start; }
    std::string_view text(std::uint32_t node) const {
        return source.substr(nodes[node].start, nodes[node].end - nodes[node].start);
    }
    std::uint32_t first_child(std::uint32_t node) const {
        return node + 1 < nodes[node].next ? node + 1 : none;
    }
    // The child after `child` within `parent`, or none.
    std::uint32_t next_sibling(std::uint32_t parent, std::uint32_t child) const {
        std::uint32_t next = nodes[child].next;
        return next < nodes[parent].next ? next : none;
    }
    std::uint32_t child_count(std::uint32_t node) const {
        std::uint32_t count = 0;
        for (std::uint32_t c = first_child(node); c != none; c = next_sibling(node, c)) ++count;
        return count;
    }
    // The first child of `node` with the given rule, or none.
    std::uint32_t child_of(std::uint32_t node, Rule wanted) const {
        for (std::uint32_t c = first_child(node); c != none; c = next_sibling(node, c))
            if (rule(c) == wanted) return c;
        return none;
    }

    // Range over the children of one node: for (std::uint32_t c : tree.children(n)).
    class ChildRange {
    public:
        struct Iterator {
            const ParseTree* tree;
            std::uint32_t parent;
            std::uint32_t child;
            std::uint32_t operator*() const { return child; }
            Iterator& operator++() {
                child = tree->next_sibling(parent, child);
                return *this;
            }
            bool operator!=(const Iterator& other) const { return child != other.child; }
        };
        ChildRange(const ParseTree* tree, std::uint32_t parent) : tree_(tree), parent_(parent) {}
        Iterator begin() const { return {tree_, parent_, tree_->first_child(parent_)}; }
        Iterator end() const { return {tree_, parent_, none}; }

    private:
        const ParseTree* tree_;
        std::uint32_t parent_;
    };
    ChildRange children(std::uint32_t node) const { return ChildRange(this, node); }
};

}  // namespace orinth
